#pragma once
// Which AI backend addresses the client accepts: a loopback address (localhost, 127.0.0.0/8, [::1]) over http or
// https with any port and path, or the account service's HTTPS gateway origin. Neither may carry credentials, a query
// or a fragment.
#include <expected>
#include <string>
#include <string_view>
#include "base/result.hpp"

namespace ruvo::ai {

inline constexpr std::string_view kDefaultLocalBackend = "http://127.0.0.1:9846";
inline constexpr std::string_view kAddressRefused =
    "RUVO_AI_URL must use loopback or the HTTPS RUVO customer gateway without credentials, query, or fragment";

enum class BackendKind { local, gateway };

// The kind of an accepted address; a parse failure gives the URL parser's description, any other refusal
// kAddressRefused.
ruvo::Result<BackendKind, std::string> check_backend_address(std::string_view address);

// The address to use: RUVO_AI_URL when configured (even empty), else the gateway origin while the account
// configuration is usable and an account session is stored, else the local default.
std::string select_backend_address();

}  // namespace ruvo::ai
