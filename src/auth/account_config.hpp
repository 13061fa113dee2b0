#pragma once
// Where the Ruvo account lives: the issuer (the account service's OAuth origin, ending in "/") and the OAuth client
// identifier, read from the configuration on every call (RUVO_ACCOUNT_ISSUER, RUVO_ACCOUNT_CLIENT_ID) with built-in
// defaults, plus the customer gateway and the support address the account's messages name.
//
// The built-in issuer and client identifier are placeholders: a deployment sets both keys.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ruvo::auth {

inline constexpr std::string_view kDefaultAccountIssuer = "https://account.ruvo.example/";
inline constexpr std::string_view kDefaultAccountClientId = "RuvoVevudoDesktopClient000000000";
inline constexpr std::string_view kAccountSupportEmail = "support@ruvo.example";
// The customer gateway's host: the AI client's gateway and the account record's home.
inline constexpr std::string_view kGatewayHost = "gateway.ruvo.example";

inline constexpr const char* kInvalidAccountIssuer = "Invalid account issuer";
inline constexpr const char* kIssuerNotAnOrigin = "Account issuer must be an HTTPS origin ending in /";

struct AccountConfig {
  std::string issuer;     // as configured, byte for byte; paths are appended to it directly
  std::string client_id;
};

// The configured (or built-in) issuer and client identifier. The issuer must be an https origin with a host, no
// credentials, no port but 443, the path "/" and no query or fragment, written with its final "/".
Result<AccountConfig> resolve_account_config();

// True when `resolved` is a configuration with exactly this issuer and client identifier.
bool same_account_config(const Result<AccountConfig>& resolved, std::string_view issuer, std::string_view client_id);

// The customer gateway's base address, without a trailing "/": the audience of a sign-in and the home of the
// account record. The AI client's gateway.
std::string account_gateway_base();

}  // namespace ruvo::auth
