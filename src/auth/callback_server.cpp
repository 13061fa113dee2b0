/*
 * Runs a small HTTP server on the loopback address that hands the query of a sign-in redirect to a
 * handler and answers with a success or failure page. start() binds the socket and launches one
 * detached thread, which polls the listener, the open connections and a wake-up descriptor. Each
 * connection carries one request: its head is collected, answered and the connection closed. Other
 * threads meet the serving thread only through stop(), which sets a flag under the mutex, closes
 * the listener and wakes the poll. The handler runs on the serving thread with that mutex free, so
 * it may call stop() itself.
 */
#include "auth/callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "platform/unique_fd.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::auth {
namespace {

// The arguments go into the HTML as they are, without escaping. That is what lets the icon be an
// entity such as &#10003;, and it means only fixed text belongs here, not anything taken from a
// request.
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

// Connections the kernel may queue before they are accepted; the number of accepted ones is
// bounded separately by limits.max_connections.
constexpr int kListenBacklog = 128;

std::mutex& limits_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Hands out a reference to shared state, so the caller must hold limits_mutex() for as long as it
// uses it.
std::optional<CallbackServerLimits>& installed_limits() {
  static std::optional<CallbackServerLimits> limits;
  return limits;
}

using Clock = std::chrono::steady_clock;

// One accepted socket and its progress. An empty reply means the request is still being read, a
// filled one that it is being written; serve() picks the poll event and the next step from that.
// The deadline is set once on accept and covers both phases, so a slow peer cannot extend it by
// sending a little at a time.
struct Connection {
  platform::UniqueFd fd;
  Clock::time_point deadline;
  std::string head;
  std::string reply;      // set once the request has been read
  // Bytes of reply the kernel has taken so far, where the next send continues.
  std::size_t sent = 0;
};

std::string http_reply(int status, const char* reason, const char* content_type, const std::string& body,
                       bool head_only) {
  // Content-Length gives the size of the full body even for HEAD, which gets the same headers as
  // GET but no body.
  std::string reply = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                  status, reason, content_type, body.size());
  if (!head_only) reply += body;
  return reply;
}

// The query's pairs (a key given twice keeps its last value); a key or value that is not UTF-8 once decoded makes the
// query unreadable.
ruvo::Result<std::map<std::string, std::string>, std::string> read_query(std::string_view query) {
  std::map<std::string, std::string> pairs;
  while (!query.empty()) {
    // Clamping turns "not found" into the end of the text, so the last pair needs no special case.
    // For "code=1&&flag" the rounds give code with "1", then an empty pair that is skipped, then
    // flag with an empty value.
    const auto end = std::min(query.find('&'), query.size());
    const auto pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    if (pair.empty()) continue;
    const auto equals = std::min(pair.find('='), pair.size());
    auto key = text::form_decode(pair.substr(0, equals));
    // Without an equals sign, equals + 1 lies one past the end of the pair, where substr would
    // throw; the clamp gives an empty value instead.
    auto value = text::form_decode(pair.substr(std::min(equals + 1, pair.size())));
    for (const auto* part : {&key, &value}) {
      if (!text::is_valid_utf8(*part)) {
        return std::unexpected(fmt::format("invalid UTF-8 in `{}`", text::escape_bytes(*part)));
      }
    }
    pairs.insert_or_assign(std::move(key), std::move(value));
  }
  return pairs;
}

// The answer to one request head (the text up to its blank line).
std::string answer(std::string_view head, const CallbackServer::Handler& handler) {
  // The head arrives without its closing blank line, so a request with no header fields holds no
  // CRLF at all; find then gives npos and the whole head is the request line.
  const auto line = head.substr(0, head.find("\r\n"));
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space == std::string_view::npos ? 0 : first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
      !line.substr(second_space + 1).starts_with("HTTP/1.")) {
    return http_reply(400, "Bad Request", "text/plain; charset=utf-8", "Bad Request", false);
  }
  const auto method = line.substr(0, first_space);
  const auto target = line.substr(first_space + 1, second_space - first_space - 1);
  const bool head_only = method == "HEAD";
  const auto question = target.find('?');
  const auto path = target.substr(0, question);
  // The path is checked before the method, so an unknown path gets 404 whatever the method, and
  // 405 is left for the callback path.
  if (path != kCallbackPath) return http_reply(404, "Not Found", "text/plain; charset=utf-8", "Not Found", head_only);
  if (method != "GET" && !head_only) {
    return http_reply(405, "Method Not Allowed", "text/plain; charset=utf-8", "Method Not Allowed", false);
  }
  auto query = read_query(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
  if (!query) {
    return http_reply(400, "Bad Request", "text/plain; charset=utf-8",
                      "Failed to deserialize query string: " + query.error(), head_only);
  }
  // Runs on the serving thread, so no other connection is served until it returns. It must not
  // throw: nothing on that thread catches, and an exception leaving a thread ends the process.
  const bool succeeded = handler(*query);
  return succeeded ? http_reply(200, "OK", "text/html; charset=utf-8", callback_success_page(), head_only)
                   : http_reply(400, "Bad Request", "text/html; charset=utf-8", callback_failure_page(), head_only);
}

}  // namespace

CallbackServerLimits callback_server_limits() {
  std::lock_guard lock(limits_mutex());
  // Returns a copy, defaults included when nothing is installed. A server keeps the limits it was
  // started with, so installing others later does not change one that is running.
  return installed_limits().value_or(CallbackServerLimits{});
}

void set_callback_server_limits(std::optional<CallbackServerLimits> limits) {
  std::lock_guard lock(limits_mutex());
  installed_limits() = limits;
}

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

// What the serving thread and the callers of stop() share. handler and limits are filled in before
// the thread starts and not changed afterwards, so they are read without the mutex. The
// connections are local to serve() and need no lock.
struct CallbackServer::Impl {
  Handler handler;
  CallbackServerLimits limits;
  platform::UniqueFd wake;  // an eventfd: stop() writes it to end the wait
  std::mutex mutex;         // guards listener and stopped
  platform::UniqueFd listener;
  bool stopped = false;
  // Fulfilled once serve() has returned, by whichever way it ended.
  std::promise<void> ended;

  void serve();
  // Reads what arrived; false when the connection is done with (closed by the peer, or broken).
  bool read_from(Connection& connection);
  // Sends what the socket takes; true when the rest must wait for the next POLLOUT, false when the
  // connection is finished or broken.
  bool write_to(Connection& connection);
};

// The future is taken through impl_, so impl_ has to be declared before ended_ in the class:
// members are initialised in declaration order.
CallbackServer::CallbackServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), ended_(impl_->ended.get_future().share()) {}

// The serving thread holds a shared_ptr of its own, so letting go of the other pointers does not
// end a running server; that takes a call to stop().
CallbackServer::~CallbackServer() { stop(); }

void CallbackServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // Makes repeated calls harmless, including the one from the destructor after an explicit
    // stop().
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Shut down first: a wait still holding the socket then finds it no longer listening.
    if (impl_->listener.valid()) ::shutdown(impl_->listener.get(), SHUT_RDWR);
    impl_->listener.reset();
  }
  // An eventfd takes writes of eight bytes, hence the 64-bit value. Nothing reads it back, so it
  // stays readable and also ends a poll that begins only after this write.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(impl_->wake.get(), &one, sizeof one);
}

bool CallbackServer::Impl::read_from(Connection& connection) {
  char buffer[4096];
  while (true) {
    const auto got = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      connection.head.append(buffer, static_cast<std::size_t>(got));
      // The limit is checked before the end of the head is looked for, so an oversized request is
      // closed without an answer even if it is complete.
      if (connection.head.size() > limits.max_head_bytes) return false;
      // The search covers everything collected so far, so a blank line split between two reads is
      // still found.
      const auto end = connection.head.find("\r\n\r\n");
      if (end != std::string::npos) {
        connection.reply = answer(std::string_view(connection.head).substr(0, end), handler);
        // The reply is tried at once instead of waiting for a poll round; true from write_to keeps
        // the connection for the rest.
        return write_to(connection);
      }
      continue;
    }
    // The socket is drained and the head still incomplete: keep the connection until more arrives
    // or its deadline passes.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

bool CallbackServer::Impl::write_to(Connection& connection) {
  while (connection.sent < connection.reply.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the whole process.
    const auto put = ::send(connection.fd.get(), connection.reply.data() + connection.sent,
                            connection.reply.size() - connection.sent, MSG_NOSIGNAL);
    if (put > 0) {
      connection.sent += static_cast<std::size_t>(put);
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else if (!(put < 0 && errno == EINTR)) {
      return false;
    }
  }
  ::shutdown(connection.fd.get(), SHUT_WR);
  return false;  // answered: one request per connection
}

// Each round waits in poll, serves the connections that are ready, drops finished and expired
// ones, and only then accepts new ones. The flag is checked again after the wait and after each
// connection served, since stop() can come from another thread or from the handler.
void CallbackServer::Impl::serve() {
  std::deque<Connection> connections;  // oldest first
  std::vector<pollfd> waits;
  while (true) {
    int listening = -1;
    {
      std::lock_guard lock(mutex);
      if (stopped) break;
      listening = listener.get();
    }
    auto now = Clock::now();
    // The upper bound of the wait when no connection has an earlier deadline. It also keeps the
    // millisecond count, at most 3,600,000, well inside an int.
    auto wake_at = now + std::chrono::hours(1);
    waits.clear();
    // The order is fixed: wake-up at 0, listener at 1, connection i at i + 2. The connections must
    // therefore stay as they are until the events have been read.
    waits.push_back({wake.get(), POLLIN, 0});
    waits.push_back({listening, POLLIN, 0});
    for (const auto& connection : connections) {
      waits.push_back({connection.fd.get(), static_cast<short>(connection.reply.empty() ? POLLIN : POLLOUT), 0});
      wake_at = std::min(wake_at, connection.deadline);
    }
    // Rounded up, because 0.4 ms left would otherwise become 0 and make the loop spin until the
    // deadline. The lower bound of 0 matters since poll takes a negative timeout as "wait
    // forever".
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake_at - now, Clock::duration(0)));
    const int ready = ::poll(waits.data(), waits.size(), static_cast<int>(wait_ms.count()));
    // An interrupted wait goes on with the round: no events are set, so just the deadlines are
    // checked.
    if (ready < 0 && errno != EINTR) break;
    {
      std::lock_guard lock(mutex);
      if (stopped) break;
    }
    // What arrived first, deadlines after: a request that is already here is answered however late the wake-up.
    std::vector<bool> done(connections.size(), false);
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const auto events = waits[i + 2].revents;
      if (events == 0) continue;
      auto& connection = connections[i];
      if (!connection.reply.empty()) {
        done[i] = !write_to(connection);
      } else if (events & (POLLIN | POLLHUP | POLLERR)) {
        done[i] = !read_from(connection);
      }
      // A handler may have stopped the server: the answer is sent, the rest is closed.
      std::lock_guard lock(mutex);
      if (stopped) return;
    }
    now = Clock::now();
    std::deque<Connection> kept;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      // Survivors keep their order, which the oldest-first eviction below relies on. The deadline
      // also cuts off a reply that is only partly sent.
      if (!done[i] && connections[i].deadline > now) kept.push_back(std::move(connections[i]));
    }
    connections = std::move(kept);
    if (waits[1].revents & POLLIN) {
      // Under the lock: once stop() has closed the listener its number may belong to another descriptor.
      std::lock_guard lock(mutex);
      while (!stopped) {
        // The non-blocking flag is asked for here because Linux does not pass it on from the
        // listener; read_from and write_to need it to get EAGAIN instead of stalling the thread.
        const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Usually the queue is simply empty. After another error the next round tries again, as
        // poll reports a listener for as long as connections wait.
        if (accepted < 0) break;
        // When full, the oldest connection gives way to the new one, so idle connections cannot
        // keep a fresh callback out. max_connections must be at least 1 for there to be an oldest
        // one.
        if (connections.size() >= limits.max_connections) connections.pop_front();
        connections.push_back(Connection{platform::UniqueFd(accepted), Clock::now() + limits.request_deadline, {}, {}, 0});
      }
    }
  }
}

// Socket errors are returned to the caller because binding and listening happen here, before the
// thread exists. On success a browser can connect at once, since the kernel queues connections
// until serve() accepts them. An early return closes the descriptors opened so far through their
// UniqueFd owners.
ruvo::Result<std::shared_ptr<CallbackServer>, std::string> CallbackServer::start(int port, Handler handler,
                                                                                 CallbackServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake.valid()) return std::unexpected(text::os_error_text(errno));
  impl->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listener.valid()) return std::unexpected(text::os_error_text(errno));
  // SO_REUSEADDR lets a new sign-in bind the port while connections of an earlier server are still
  // in TIME_WAIT.
  int yes = 1;
  ::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl->listener.get(), kListenBacklog) != 0) {
    return std::unexpected(text::os_error_text(errno));
  }
  std::shared_ptr<CallbackServer> running(new CallbackServer(std::move(impl)));
  // The serving thread keeps the server alive until it has answered; it is never joined, so a handler may stop its
  // own server.
  std::thread([running] {
    running->impl_->serve();
    running->impl_->ended.set_value();
  }).detach();
  return running;
}

}  // namespace ruvo::auth
