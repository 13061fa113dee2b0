// A scripted AI backend on 127.0.0.1 for scenarios: writes its port to the file named by its first argument, then
// serves until it is killed. The streamed answer is "Hello" in two pieces (cut inside lines, 20 ms apart) from the
// model "ruvo-test-model"; the one-shot answer is "Fix the typo"; the plain chat answers "pong". With the second
// argument "agent", the one-shot answers are an agent's cycles instead: read README.md, write NOTES.md, run
// `git status --short`, then the text "Done". With "control", a test rewrites the script while it runs: POST /__script
// with a JSON object holding any of
//   "health": the health path's status;
//   "stream": {"status", "model", "texts" (each sent as one chat event, "[DONE]" after them) or "body" (sent as is),
//              "pause_ms" (between pieces), "cut" (drop the connection instead of ending the body)};
//   "completions": answers to one-shot requests in turn, the last one staying: {"status", "model", "content"} or
//              {"tool", "arguments"} (a tool call) or {"status", "body"}.
// GET /__requests then answers every request received so far (this one aside), one JSON object per line with
// "method", "target", "headers" and "body", so a test can search all the backend was ever sent.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_ai_backend.hpp"

namespace {

using namespace ruvo::testing;

CannedResponse tool_call_answer(const std::string& name, const nlohmann::json& arguments) {
  const nlohmann::json message = {
      {"role", "assistant"},
      {"content", nullptr},
      {"tool_calls", {{{"id", "call-" + name}, {"type", "function"},
                       {"function", {{"name", name}, {"arguments", arguments.dump()}}}}}}};
  return CannedResponse{.body = nlohmann::json{{"choices", {{{"message", message}}}}}.dump()};
}

std::vector<std::pair<std::string, std::string>> model_header(const nlohmann::json& entry) {
  if (!entry.contains("model") || !entry["model"].is_string()) return {};
  return {{"x-litellm-model-id", entry["model"].get<std::string>()}};
}

CannedResponse scripted_completion(const nlohmann::json& entry) {
  if (entry.contains("tool")) return tool_call_answer(entry.value("tool", ""), entry.value("arguments", nlohmann::json::object()));
  CannedResponse canned{.status = entry.value("status", 200), .headers = model_header(entry)};
  if (entry.contains("body")) {
    canned.body = entry.value("body", "");
  } else {
    const nlohmann::json message = {{"role", "assistant"}, {"content", entry.value("content", "")}};
    canned.body = nlohmann::json{{"choices", {{{"message", message}}}}}.dump();
  }
  return canned;
}

ScriptedStream scripted_stream(const nlohmann::json& entry) {
  ScriptedStream stream;
  stream.status = entry.value("status", 200);
  stream.headers = model_header(entry);
  stream.pause = std::chrono::milliseconds(entry.value("pause_ms", 0));
  stream.cut_after_last = entry.value("cut", false);
  if (entry.contains("body")) {
    stream.pieces = {entry.value("body", "")};
    if (stream.status != 200) stream.content_type = "application/json";
  } else {
    for (const auto& text : entry.value("texts", std::vector<std::string>{})) stream.pieces.push_back(sse_data(sse_text_event(text)));
    if (!stream.cut_after_last) stream.pieces.push_back(sse_data("[DONE]"));
  }
  return stream;
}

// Applies one script sent to /__script; answers 400 with the reason when it cannot be read.
void apply_script(ScriptedAiBackend& backend, const httplib::Request& request, httplib::Response& response) {
  try {
    const auto script = nlohmann::json::parse(request.body);
    if (script.contains("health")) backend.set_health_status(script["health"].get<int>());
    if (script.contains("stream")) backend.set_stream(scripted_stream(script["stream"]));
    if (script.contains("completions")) {
      std::vector<CannedResponse> answers;
      for (const auto& entry : script["completions"]) answers.push_back(scripted_completion(entry));
      backend.set_completions(std::move(answers));
    }
    response.status = 204;
  } catch (const nlohmann::json::exception& err) {
    response.status = 400;
    response.set_content(err.what(), "text/plain");
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ruvo::testing;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: ruvo-scripted-ai PORT_FILE [agent|control]\n");
    return 2;
  }
  ScriptedAiBackend backend;
  ScriptedStream stream;
  stream.headers = {{"x-litellm-model-id", "ruvo-test-model"}};
  stream.pieces = cut_into_pieces(sse_data(sse_text_event("Hel")) + sse_data(sse_text_event("lo")) + sse_data("[DONE]"), 23);
  stream.pause = std::chrono::milliseconds(20);
  backend.set_stream(stream);
  backend.set_completion({.headers = {{"x-litellm-model-id", "ruvo-test-model"}},
                          .body = R"({"choices":[{"message":{"content":"Fix the typo"}}]})"});
  backend.set_chat({.body = R"({"response":"pong"})"});
  if (argc == 3 && std::string(argv[2]) == "agent") {
    const auto call = [](const char* name, const nlohmann::json& arguments) { return tool_call_answer(name, arguments); };
    backend.set_completions({
        call("read_file", {{"path", "README.md"}}),
        call("write_file", {{"path", "NOTES.md"}, {"content", "Notes from the agent\n"}}),
        call("run_command", {{"command", "git status --short"}}),
        {.headers = {{"x-litellm-model-id", "ruvo-test-model"}},
         .body = R"({"choices":[{"message":{"role":"assistant","content":"Done"}}]})"},
    });
  }
  if (argc == 3 && std::string(argv[2]) == "control") {
    backend.server().route("POST", "/__script", [&backend](const httplib::Request& request, httplib::Response& response) {
      apply_script(backend, request, response);
    });
    backend.server().route("GET", "/__requests", [&backend](const httplib::Request&, httplib::Response& response) {
      std::string lines;
      for (const auto& seen : backend.server().requests()) {
        if (seen.path == "/__requests") continue;
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [name, value] : seen.headers) headers[name] = value;
        lines += nlohmann::json{{"method", seen.method}, {"target", seen.target}, {"headers", headers},
                                {"body", seen.body}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        lines += '\n';
      }
      response.set_content(lines, "application/x-ndjson");
    });
  }
  {
    const std::string partial = std::string(argv[1]) + ".part";
    std::ofstream(partial) << backend.port() << '\n';
    std::rename(partial.c_str(), argv[1]);  // the reader never sees a half-written file
  }
  while (true) ::pause();
}
