// The assistant's agent turn (`agent_chat`): ask the backend for a non-streamed answer; while it asks for tools, run
// them on the open repository (ai/agent_tools.hpp), add their results to the conversation and ask again; an answer
// without tool calls is the turn's text ("ai-chat-chunk", then "ai-chat-done").
//
// The repository guard runs at the start and before every tool call. Its lock is let go at once at the start, held
// while a file tool runs and let go before a command runs, so neither model requests nor a long command hold up the
// rest of the program.
//
// A turn ends early when the page that asked for it goes away (reloaded, navigated, its window closed), when a new
// turn starts, or when the application shuts down: the model request in flight is abandoned, a running command is
// killed with everything it started, and nothing more is emitted.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "ai/agent_tools.hpp"
#include "ai/chat_records.hpp"
#include "ai/python_bridge.hpp"
#include "app/app_state.hpp"
#include "files/file_service.hpp"
#include "auth/session_access.hpp"
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "platform/http_client.hpp"
#include "base/result.hpp"
#include "runtime/shutdown_signal.hpp"

namespace ruvo::commands {
namespace {

constexpr int kRequestsPerTurn = 12;
constexpr std::size_t kMaxMessages = 30;
constexpr std::size_t kMaxRequestBytes = 65536;
constexpr std::size_t kMaxReplyBytes = 131072;
constexpr std::size_t kMaxParallelActions = 4;
constexpr const char* kSessionEnded = "RUVO session ended; sign in again";

// Why a turn ended before its answer.
enum class TurnEnd { none, page_gone, new_turn, shutdown };

// The stop of one running turn; the first reason given is the one reported.
class TurnStopper {
 public:
  void stop(TurnEnd why) {
    int none = static_cast<int>(TurnEnd::none);
    reason_.compare_exchange_strong(none, static_cast<int>(why));
    source_.request_stop();
  }
  std::stop_token token() const { return source_.get_token(); }
  bool stopped() const { return source_.stop_requested(); }
  std::string sentence() const {
    switch (static_cast<TurnEnd>(reason_.load())) {
      case TurnEnd::new_turn: return "Agent turn stopped because a new turn started";
      case TurnEnd::shutdown: return "Agent turn stopped because the application is shutting down";
      default: return "Agent turn stopped because the page was closed or reloaded";
    }
  }

 private:
  std::stop_source source_;
  std::atomic<int> reason_{static_cast<int>(TurnEnd::none)};
};

// The turn running for each application state. The page sends one turn at a time, so a turn still running when the
// next one starts belongs to a page that is gone: the new turn ends it.
class RunningTurns {
 public:
  std::shared_ptr<TurnStopper> start(const app::AppState* state) {
    auto turn = std::make_shared<TurnStopper>();
    std::shared_ptr<TurnStopper> previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(turns_[state], turn);
    }
    if (previous) previous->stop(TurnEnd::new_turn);
    return turn;
  }
  void finish(const app::AppState* state, const std::shared_ptr<TurnStopper>& turn) {
    std::lock_guard lock(mutex_);
    if (const auto it = turns_.find(state); it != turns_.end() && it->second == turn) turns_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<const app::AppState*, std::shared_ptr<TurnStopper>> turns_;
};

RunningTurns& running_turns() {
  static RunningTurns turns;
  return turns;
}

struct Reply {
  Json message;
  std::optional<std::string> model_id;
};

// One model request of the turn: the reply's first message, or why the turn ends. A stop abandons the request.
Result<Reply> ask_model(const ai::PythonBridge& bridge, const Json& conversation, std::stop_token stop) {
  const std::string text = ai::agent_request_body(conversation);
  if (text.size() > kMaxRequestBytes) {
    return std::unexpected("Agent context is full. Start a new chat or continue with a shorter request");
  }
  const std::string url =
      bridge.base_url() + (bridge.is_gateway() ? "/v1/customer/chat/completions" : "/v1/chat/completions");
  auto request = platform::HttpRequest::post_json(url, text);
  request.max_body_bytes = kMaxReplyBytes;
  request.cancelled = [stop] { return stop.stop_requested(); };
  const auto refused = [&bridge](long status, std::string_view reply_body) {
    // The managed service's sentences belong to the gateway; a local backend's refusal says what it answered.
    if (bridge.is_gateway()) return ai::managed_ai_status_message(status);
    return fmt::format("AI backend returned {}: {}", platform::status_text(status), reply_body);
  };
  ai::AiSendDetails details;
  auto response = ai::send_ai_request(bridge, std::move(request), &details);
  if (!response) {
    if (details.transport && details.transport->status != 0) {
      if (details.transport->status < 200 || details.transport->status > 299) {
        return std::unexpected(refused(details.transport->status, ""));
      }
      if (details.transport->kind == platform::HttpErrorKind::body_too_large) {
        return std::unexpected("Agent response is too large");
      }
      return std::unexpected("Agent response interrupted");
    }
    return std::unexpected(std::move(response.error()));
  }
  if (!response->success()) return std::unexpected(refused(response->status, response->body));
  const auto checked = ai::read_backend_json(response->body);
  if (!checked) return std::unexpected("Invalid agent response");
  auto message = ai::read_agent_message(*checked);
  if (!message) return std::unexpected("AI returned no agent action");
  return Reply{std::move(*message), ai::model_id_of(*response)};
}

class AgentTurn {
 public:
  AgentTurn(CommandContext& ctx, ai::PythonBridge bridge, Json conversation, const TurnStopper& stopper)
      : ctx_(ctx), bridge_(std::move(bridge)), conversation_(std::move(conversation)), stopper_(stopper) {}

  ruvo::Result<std::string, std::string> run() {
    const auto session = auth::session_access();
    generation_ = session->session_generation();
    for (int request = 1;; ++request) {
      if (stopper_.stopped()) return std::unexpected(stopper_.sentence());
      if (session_changed()) return std::unexpected(kSessionEnded);
      if (conversation_.size() > kMaxMessages) return std::unexpected("Agent context is full; continue in a new chat");
      auto reply = ask_model(bridge_, conversation_, stopper_.token());
      if (stopper_.stopped()) return std::unexpected(stopper_.sentence());
      if (!reply) return std::unexpected(reply.error());
      if (session_changed()) return std::unexpected(kSessionEnded);
      if (reply->model_id) ctx_.events().emit("ai-chat-model", Json(*reply->model_id));
      Json& message = reply->message;
      if (!message.contains("content") || message["content"].is_null()) message["content"] = "";
      const auto calls = message.find("tool_calls");
      if (calls == message.end() || !calls->is_array() || calls->empty()) {
        const auto& content = message["content"];
        if (!content.is_string() || content.get_ref<const std::string&>().empty()) {
          return std::unexpected("AI returned no answer");
        }
        std::string answer = content.get<std::string>();
        ctx_.events().emit("ai-chat-chunk", Json(answer));
        ctx_.events().emit("ai-chat-done", Json());
        return answer;
      }
      if (calls->size() > kMaxParallelActions) return std::unexpected("AI requested too many parallel actions");
      const Json tool_calls = *calls;
      conversation_.push_back(message);
      for (const auto& call : tool_calls) {
        RUVO_RETURN_IF_ERROR(run_tool_call(call));
      }
      if (request >= kRequestsPerTurn) {
        return std::unexpected("Agent reached this turn's action limit. Review the changes and continue if needed");
      }
    }
  }

 private:
  bool session_changed() const { return auth::session_access()->session_generation() != generation_; }

  void tool_status(const std::string& tool, const char* state) {
    Json payload = Json::object();
    payload["state"] = state;
    payload["tool"] = tool;
    ctx_.events().emit("ai-tool-status", payload);
  }

  ruvo::Result<std::string, std::string> run_tool_call(const Json& call) {
    if (stopper_.stopped()) return std::unexpected(stopper_.sentence());
    if (session_changed()) return std::unexpected(kSessionEnded);
    const auto tool = ai::read_agent_tool_call(call);
    if (!tool) return std::unexpected(tool.error());
    const std::string& name = tool->name;

    tool_status(name, "running");
    ruvo::Result<Json, std::string> result = std::unexpected(std::string());
    auto lease = RepoLease::acquire(ctx_);
    if (!lease) {
      result = std::unexpected(lease.error());
    } else if (auto repo = lease->require_open_path(); !repo) {
      result = std::unexpected(repo.error());
    } else {
      // A command may run for its whole time limit: it runs after the lease is let go.
      if (name == "run_command") lease = std::unexpected(std::string());
      result = ai::run_agent_tool(*repo, name, tool->arguments, complete_reads_, *ctx_.state().file_service,
                                   stopper_.token());
    }
    // A stopped turn says nothing more: the page that would show it is gone, or a new turn owns the panel.
    if (stopper_.stopped()) return std::unexpected(stopper_.sentence());
    tool_status(name, result ? "completed" : "failed");
    const Json value = result ? std::move(*result) : Json{{"error", result.error()}};
    conversation_.push_back(ai::agent_tool_result(tool->id, value));
    return std::string();
  }

  CommandContext& ctx_;
  ai::PythonBridge bridge_;
  Json conversation_;
  const TurnStopper& stopper_;
  ai::CompleteReads complete_reads_;
  std::uint64_t generation_ = 0;
};

}  // namespace

CommandResult agent_chat(CommandContext& ctx) {
  const auto message = ctx.arg<std::string>("message");
  const auto history = ctx.optional_arg<std::vector<Json>>("history");
  {
    RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));  // the guard, let go at once: model requests never hold it
  }
  ai::configure_ai_bridge(*ctx.state().ai_bridge);
  std::optional<ai::PythonBridge> bridge;
  {
    std::lock_guard lock(ctx.state().ai_bridge->mutex);
    if (ctx.state().ai_bridge->value) bridge = *ctx.state().ai_bridge->value;
  }
  if (!bridge) return std::unexpected("AI is unavailable");
  RUVO_RETURN_IF_ERROR(ai::connect_ai_backend(*bridge));
  Json conversation = history ? ai::conversation_from(*history) : ai::single_user_message(message);
  const auto turn = running_turns().start(&ctx.state());
  ruvo::Result<std::string, std::string> answer;
  {
    std::stop_callback on_page_gone(ctx.page_gone(), [&turn] { turn->stop(TurnEnd::page_gone); });
    std::stop_callback on_shutdown(runtime::shutdown_token(), [&turn] { turn->stop(TurnEnd::shutdown); });
    answer = AgentTurn(ctx, std::move(*bridge), std::move(conversation), *turn).run();
  }
  running_turns().finish(&ctx.state(), turn);
  if (!answer) return std::unexpected(answer.error());
  return Json(std::move(*answer));
}

}  // namespace ruvo::commands
