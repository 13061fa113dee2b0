#include "auth/callback_server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "text.hpp"
#include "result.hpp"

namespace ruvo::auth {
namespace {

std::string page(const char* title, const char* heading, const char* paragraph, const char* icon_colour,
                 const char* icon_background, const char* icon) {
  std::string html;
  const auto line = [&](std::string text) { html += text + "\r\n"; };
  line("<!DOCTYPE html>");
  line("<html>");
  line("<head>");
  line("<meta charset=\"utf-8\">");
  line(std::string("<title>") + title + "</title>");
  line("<style>");
  line("body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; "
       "background: #181b25; color: #dce4f5; font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, "
       "sans-serif; }");
  line(".container { text-align: center; }");
  line(std::string(".icon { width: 64px; height: 64px; border-radius: 50%; margin: 0 auto 16px; display: flex; "
                   "align-items: center; justify-content: center; font-size: 32px; color: ") +
       icon_colour + "; background: " + icon_background + "; }");
  line("h1 { font-size: 24px; margin-top: 0; }");
  line("p { color: #8b93b0; }");
  line("</style>");
  line("</head>");
  line("<body>");
  line("<div class=\"container\">");
  line(std::string("<div class=\"icon\">") + icon + "</div>");
  line(std::string("<h1>") + heading + "</h1>");
  line(std::string("<p>") + paragraph + "</p>");
  line("</div>");
  line("</body>");
  line("</html>");
  return html;
}

// Requests are short: the browser sends one GET right after connecting.
constexpr std::chrono::seconds kIdleConnectionLimit{5};

}  // namespace

const std::string& callback_success_page() {
  static const std::string html =
      page("Authentication Response Received", "Authentication response received",
           "Ruvo is completing sign-in. Return to the app to see the result.", "#3fb950", "rgba(63, 185, 80, 0.2)",
           "&#10003;");
  return html;
}

const std::string& callback_failure_page() {
  static const std::string html = page("Authentication Failed", "Authentication Failed", "Please try again in Ruvo.",
                                       "#f85149", "rgba(248, 81, 73, 0.2)", "!");
  return html;
}

struct CallbackServer::Impl {
  httplib::Server server;
  std::promise<void> ended;
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), ended_(impl_->ended.get_future().share()) {}

CallbackServer::~CallbackServer() { stop(); }

void CallbackServer::stop() { impl_->server.stop(); }

ruvo::Result<std::shared_ptr<CallbackServer>, std::string> CallbackServer::start(int port, Handler handler) {
  auto impl = std::make_unique<Impl>();
  auto& server = impl->server;
  server.set_address_family(AF_INET);
  server.set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(kIdleConnectionLimit);
  server.set_payload_max_length(64 * 1024);
  server.Get(kCallbackPath, [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
    std::map<std::string, std::string> query;
    for (const auto& [key, value] : request.params) query[key] = value;  // equal keys come in order: the last stays
    const bool succeeded = handler(query);
    response.status = succeeded ? 200 : 400;
    response.set_content(succeeded ? callback_success_page() : callback_failure_page(), "text/html; charset=utf-8");
  });

  errno = 0;
  if (!server.bind_to_port("127.0.0.1", port)) {
    const int error = errno != 0 ? errno : EADDRINUSE;
    return std::unexpected(text::os_error_text(error));
  }
  std::shared_ptr<CallbackServer> running(new CallbackServer(std::move(impl)));
  // The serving thread keeps the server alive until it has answered everything; it is never joined, so a handler may
  // stop its own server.
  std::thread([running] {
    running->impl_->server.listen_after_bind();
    running->impl_->ended.set_value();
  }).detach();
  // stop() before the accept loop runs would be lost.
  while (!running->impl_->server.is_running() &&
         running->ended_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  return running;
}

}  // namespace ruvo::auth
