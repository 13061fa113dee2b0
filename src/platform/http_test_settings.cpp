/*
 * Keeps the process-wide settings as one immutable object behind a mutex; readers share ownership,
 * so a request's settings stay valid while another thread replaces or removes them.
 */
#include "platform/http_test_settings.hpp"

#include <mutex>

namespace ruvo::platform {
namespace {

std::mutex settings_mutex;
std::shared_ptr<const HttpTestSettings> installed_settings;

}  // namespace

void install_http_test_settings(HttpTestSettings settings) {
  // Built before locking, so readers never wait for the allocation.
  auto shared = std::make_shared<const HttpTestSettings>(std::move(settings));
  std::lock_guard lock(settings_mutex);
  installed_settings = std::move(shared);
}

void remove_http_test_settings() {
  std::lock_guard lock(settings_mutex);
  installed_settings.reset();
}

std::shared_ptr<const HttpTestSettings> http_test_settings() {
  std::lock_guard lock(settings_mutex);
  return installed_settings;
}

}  // namespace ruvo::platform
