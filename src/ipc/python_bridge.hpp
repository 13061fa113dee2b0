#pragma once
// The AI backend client: a local backend on the loopback interface or the account service's gateway.
#include <string>

namespace ruvo::ipc {

class PythonBridge {
 public:
  PythonBridge(std::string base_url, bool gateway) : base_url_(std::move(base_url)), gateway_(gateway) {}

  const std::string& base_url() const { return base_url_; }
  bool is_gateway() const { return gateway_; }
  bool connected() const { return connected_; }
  // Tells a local backend which project is open; the outcome is ignored.
  void notify_project_loaded(const std::string&) {}

 private:
  std::string base_url_;
  bool gateway_ = false;
  bool connected_ = false;
};

}  // namespace ruvo::ipc
