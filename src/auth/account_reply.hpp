#pragma once
// Requests to the Ruvo account service and the customer gateway, and how their replies are read: the account
// client (no redirects, 15 seconds for the whole exchange) and a JSON body of at most 32768 bytes.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "base/json.hpp"
#include "platform/http_client.hpp"
#include "base/result.hpp"

namespace ruvo::auth {

inline constexpr const char* kAccountResponseInterrupted = "Account response interrupted";
inline constexpr const char* kAccountResponseTooLarge = "Account response exceeds the allowed size";
inline constexpr const char* kAccountResponseInvalid = "Invalid account response";

// The limits of account-service requests, read through platform::http_limits<AccountHttpLimits>() so tests can
// shorten them.
struct AccountHttpLimits {
  // Whole request including the reply body.
  platform::Milliseconds request{std::chrono::seconds(15)};
  // Sign-out's revocation request: shorter, so sign-out returns quickly.
  platform::Milliseconds revocation{std::chrono::seconds(3)};
};

// An account-service reply is read to at most this many bytes.
inline constexpr std::size_t kAccountReplyLimit = 32768;

// The HTTP client of one account-service request, or the client facility's error text.
ruvo::Result<platform::HttpClient, std::string> build_account_client();

// Reads the reply of a finished account request whose response head arrived: the body as a JSON value (any type).
// A body cut off (or the time limit running out while it arrives) gives kAccountResponseInterrupted, one over 32768
// bytes kAccountResponseTooLarge, and text that is not one JSON value in UTF-8 (duplicated keys included)
// kAccountResponseInvalid. The status is not looked at: a read failure wins over any status.
ruvo::Result<Json, std::string> read_account_response(const ruvo::Result<platform::HttpResponse, platform::HttpError>& sent);

struct AccountReply {
  long status = 0;
  Json body;
};

struct AccountRequestFailure {
  bool response_arrived = false;  // false: no response (connection failure, time limit); the caller's own text
  std::string message;            // the reading text, or the HTTP client's description when nothing arrived
};

// Sends one account-service request with `client` and reads its reply.
ruvo::Result<AccountReply, AccountRequestFailure> send_account_request(const platform::HttpClient& client,
                                                                        const platform::HttpRequest& request);

}  // namespace ruvo::auth
