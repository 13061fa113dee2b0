/*
 * Serves scripted answers from state that tests replace while the server runs. The setters and the
 * route handlers share that state under mutex_, and a completion handler copies its script before
 * answering, so a change affects later requests and not an answer already under way. Streamed
 * bodies are not written by the handler itself: it installs a provider, which the HTTP library
 * then calls for one piece at a time.
 */
#include "support/scripted_ai_backend.hpp"

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

namespace ruvo::testing {
namespace {

void answer_canned(const CannedResponse& canned, httplib::Response& response) {
  response.status = canned.status;
  for (const auto& [name, value] : canned.headers) response.set_header(name, value);
  response.set_content(canned.body, canned.content_type);
}

void answer_stream(const ScriptedStream& script, httplib::Response& response) {
  response.status = script.status;
  for (const auto& [name, value] : script.headers) response.set_header(name, value);
  // The provider runs after this function has returned, when `script` no longer exists, so it owns
  // a copy. The position is shared as well, so that copies of the callable advance one counter.
  auto shared = std::make_shared<const ScriptedStream>(script);
  auto next = std::make_shared<std::size_t>(0);
  // Each call sends one piece or ends the body. With two pieces and a pause the calls go: piece 0;
  // pause, piece 1; pause, end. The offset argument is ignored because the position counts pieces,
  // not bytes.
  response.set_chunked_content_provider(script.content_type, [shared, next](std::size_t, httplib::DataSink& sink) {
    const auto& pieces = shared->pieces;
    if (*next > 0 && shared->pause.count() > 0) std::this_thread::sleep_for(shared->pause);
    if (*next >= pieces.size()) {
      if (shared->cut_after_last) return false;  // drops the connection without the closing chunk
      sink.done();
      return true;
    }
    const std::size_t index = (*next)++;
    const std::string& piece = pieces[index];
    if (shared->before_piece) shared->before_piece(index);
    // An empty piece sends nothing but still takes its pause and its before_piece call. A failed
    // write returns false, which ends the stream.
    return piece.empty() || sink.write(piece.data(), piece.size());
  });
}

}  // namespace

std::string sse_data(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// Returns only the JSON, without the event framing; pass it through sse_data to get a whole event.
// The content must be valid UTF-8, as dump() throws otherwise, so to split a character across
// pieces cut the finished stream text.
std::string sse_text_event(std::string_view content) {
  const nlohmann::json event = {{"choices", nlohmann::json::array({{{"delta", {{"content", std::string(content)}}}}})}};
  return event.dump();
}

// "abcdefg" with size 3 gives "abc", "def", "g"; empty text gives no pieces. `size` is the loop's
// step and must be at least 1.
std::vector<std::string> cut_into_pieces(std::string_view text, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += size) pieces.emplace_back(text.substr(at, size));
  return pieces;
}

ScriptedAiBackend::ScriptedAiBackend(ScriptedAiBackendOptions options)
    : gateway_(options.gateway), server_([&] {
        options.server.tcp_nodelay = true;  // pieces leave as soon as they are written, as a real backend's do
        return std::move(options.server);
      }()) {
  // Defaults are in place before the routes are registered, so a test that scripts nothing still
  // gets a well-formed "ok" answer.
  completions_ = {CannedResponse{.body = R"({"choices":[{"message":{"content":"ok"}}]})"}};
  chat_.body = R"({"response":"ok"})";
  stream_.pieces = {sse_data(sse_text_event("ok")), sse_data("[DONE]")};
  // The body follows the status: 200 says "ok", and another value such as 503 says "down".
  server_.route("GET", health_path(), [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    response.status = health_status_;
    response.set_content(health_status_ == 200 ? R"({"status":"ok"})" : R"({"status":"down"})", "application/json");
  });
  server_.route("POST", completions_path(), [this](const httplib::Request& request, httplib::Response& response) {
    // With exceptions turned off, a malformed body parses to a discarded value, which is not an
    // object, and so gets the one-shot answer.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const bool streamed = body.is_object() && body.value("stream", false) == true;
    std::unique_lock lock(mutex_);
    if (streamed) {
      const ScriptedStream script = stream_;
      lock.unlock();
      answer_stream(script, response);
    } else {
      const CannedResponse canned = completions_.front();
      // With answers A and B, the first request gets A and removes it; the second and all later
      // ones get B. The list therefore never becomes empty, which front() relies on.
      if (completions_.size() > 1) completions_.erase(completions_.begin());
      lock.unlock();
      answer_canned(canned, response);
    }
  });
  // The plain chat and notice paths exist only on the local backend; gateway mode registers
  // neither.
  if (!gateway_) {
    server_.route("POST", "/chat", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      answer_canned(chat_, response);
    });
    server_.route("POST", "/events", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  }
}

std::string ScriptedAiBackend::health_path() const { return gateway_ ? "/v1/customer/health" : "/health"; }

std::string ScriptedAiBackend::completions_path() const {
  return gateway_ ? "/v1/customer/chat/completions" : "/v1/chat/completions";
}

void ScriptedAiBackend::set_health_status(int status) {
  std::lock_guard lock(mutex_);
  health_status_ = status;
}

void ScriptedAiBackend::set_stream(ScriptedStream stream) {
  std::lock_guard lock(mutex_);
  stream_ = std::move(stream);
}

// Takes no lock itself: set_completions locks mutex_, which is not recursive.
void ScriptedAiBackend::set_completion(CannedResponse response) { set_completions({std::move(response)}); }

void ScriptedAiBackend::set_completions(std::vector<CannedResponse> responses) {
  // An empty list is ignored, keeping the current answers, because the handler needs at least one.
  if (responses.empty()) return;
  std::lock_guard lock(mutex_);
  completions_ = std::move(responses);
}

void ScriptedAiBackend::set_chat(CannedResponse response) {
  std::lock_guard lock(mutex_);
  chat_ = std::move(response);
}

}  // namespace ruvo::testing
