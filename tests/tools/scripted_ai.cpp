// A scripted AI backend on 127.0.0.1 for scenarios: writes its port to the file named by its first argument, then
// serves until it is killed. The streamed answer is "Hello" in two pieces (cut inside lines, 20 ms apart) from the
// model "ruvo-test-model"; the one-shot answer is "Fix the typo"; the plain chat answers "pong". With the second
// argument "agent", the one-shot answers are an agent's cycles instead: read README.md, write NOTES.md, run
// `git status --short`, then the text "Done".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/scripted_ai_backend.hpp"

int main(int argc, char** argv) {
  using namespace ruvo::testing;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: ruvo-scripted-ai PORT_FILE [agent]\n");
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
    const auto call = [](const char* name, const nlohmann::json& arguments) {
      const nlohmann::json message = {
          {"role", "assistant"},
          {"content", nullptr},
          {"tool_calls", {{{"id", std::string("call-") + name}, {"type", "function"},
                           {"function", {{"name", name}, {"arguments", arguments.dump()}}}}}}};
      return CannedResponse{.body = nlohmann::json{{"choices", {{{"message", message}}}}}.dump()};
    };
    backend.set_completions({
        call("read_file", {{"path", "README.md"}}),
        call("write_file", {{"path", "NOTES.md"}, {"content", "Notes from the agent\n"}}),
        call("run_command", {{"command", "git status --short"}}),
        {.headers = {{"x-litellm-model-id", "ruvo-test-model"}},
         .body = R"({"choices":[{"message":{"role":"assistant","content":"Done"}}]})"},
    });
  }
  {
    const std::string partial = std::string(argv[1]) + ".part";
    std::ofstream(partial) << backend.port() << '\n';
    std::rename(partial.c_str(), argv[1]);  // the reader never sees a half-written file
  }
  while (true) ::pause();
}
