/*
 * Sends one POST that reports this installation to the configured distributor and reduces the
 * outcome to success or an error text. Control runs one way: configuration, identity, JSON body,
 * gateway token, send, status check, and the first failure ends the call.
 */
#include "updates/heartbeat.hpp"

#include <fmt/core.h>

#include "base/json.hpp"
#include "platform/http_test_settings.hpp"
#include "updates/distributor_config.hpp"
#include "updates/install_identity.hpp"
#include "updates/update_http.hpp"

namespace ruvo::updates {

std::string write_heartbeat_body(const std::string& install_id) {
  Json body = Json::object();
  body["app"] = std::string(kUpdateAppId);
  body["install_id"] = install_id;
  body["platform"] = std::string(kBuildPlatform);
  body["version"] = std::string(running_version());
  return body.dump();
}

Result<void> send_update_heartbeat() {
  // With the configuration loaded first, a failure here returns before installation_identity can
  // create the identity file.
  RUVO_ASSIGN_OR_RETURN(config, load_distributor_config());
  RUVO_ASSIGN_OR_RETURN(install_id, installation_identity());
  auto request = platform::HttpRequest::post_json(config->heartbeat_url(), write_heartbeat_body(*install_id));
  request.timeout = platform::http_limits<UpdateHttpLimits>().request;
  RUVO_RETURN_IF_ERROR(apply_gateway_token(request, *config));
  // The answer's body is never read.
  request.on_body = [](std::string_view) { return true; };
  auto sent = config->client.send(request);
  if (!sent) return std::unexpected(std::move(sent.error().message));
  if (sent->status != 200) {
    return std::unexpected(fmt::format("Heartbeat returned HTTP {}", platform::status_text(sent->status)));
  }
  return {};
}

}  // namespace ruvo::updates
