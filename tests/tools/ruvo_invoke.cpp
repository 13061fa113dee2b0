// ruvo-invoke: reads JSON lines {"cmd": NAME, "args": {...}} on standard input, runs each through the real dispatcher
// in order and prints one JSON line per answer ({"ok": value} or {"error": "sentence"}) and one per event
// ({"event": NAME, "payload": ...}). A line {"wait_event": NAME, "count": N} waits until N events of that name (1
// without "count") have been printed in all; a command line with "until_found": true is sent again until it answers
// ok with something other than null, and only its last answer is printed. Both waits give up (an error line) after
// four minutes, a limit for machines busy with builds.
// Logging goes to standard error when RUVO_LOG is set.
//
//   ruvo-invoke [--save-file PATH] [--keepers forked] [--command-caps PROCESSES,MEMORY,TMP,HOME]
//               [--route HOST=127.0.0.1:PORT]... [--ca-file PEM] [--provider-token PROVIDER=FILE]
// --save-file answers the save panel with PATH, as if the user had confirmed it (without it there is no panel).
// --keepers forked forks every contained child's keeper from the tool instead of running the keeper program (to
// measure one against the other).
// --command-caps replaces the caps of the assistant's sandboxed commands (processes, then bytes of memory, of /tmp
// and of the home folder), so that a scenario can reach them without filling the machine.
// --route sends HOST's https requests (port 443) to a loopback peer; --ca-file trusts that peer's certificate
// authority instead of the system's; --provider-token signs in to PROVIDER with the token held in FILE
// (tests/tools/test_tool_options.hpp, shared with ruvo-testhost).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>

#include "platform/event_batches.hpp"
#include "platform/keeper_kind.hpp"
#include "platform/process.hpp"
#include "platform/search_path.hpp"
#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "platform/save_panel.hpp"
#include "log/logging.hpp"
#include "runtime/allocator.hpp"
#include "terminal/command_limits.hpp"
#include "test_tool_options.hpp"

namespace {

std::mutex output_mutex;
// While a command runs its events are only buffered, and reach the reader together when the emitter says a batch is
// complete (a stream's read) or with the answer: a flush per event cost more than half of a long stream's time.
// Between commands (waiting for input) an event from a background task is written at once, so a reader sees late
// events without sending another line.
bool command_running = false;  // guarded by output_mutex
std::condition_variable event_printed;
std::map<std::string, std::uint64_t, std::less<>> printed_events;  // how many of each name, under output_mutex

// How long a wait line waits for what it expects.
constexpr auto kWaitLimit = std::chrono::minutes(4);

void print_line(const ruvo::Json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << ruvo::page_json_text(line) << '\n';
  if (!command_running) std::cout.flush();
}

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// A large answer (a diff's) comes in parts as it is written, as the window hands it to the page; here the parts wait
// in a file in memory until the command has answered, because a command can still fail after its first parts, and
// its line then carries the sentence alone. The window never puts an answer on disk, so neither does this stand-in:
// a file system's page cache and journal would add their cost to every large answer measured through it. The file's
// pages are not mapped into the process, so they do not count as its resident memory (nor do the window's parts
// once handed to the page).
class SpooledParts {
 public:
  static std::FILE* memory_file() {
    const int fd = ::memfd_create("ruvo-invoke-answer", MFD_CLOEXEC);
    if (fd < 0) return std::tmpfile();
    std::FILE* file = ::fdopen(fd, "w+");
    if (file == nullptr) ::close(fd);
    return file;
  }

  ruvo::commands::AnswerParts parts() {
    return [this](std::string_view part) {
      if (!file_ && !failed_) {
        file_.reset(memory_file());
        failed_ = !file_;
      }
      if (!failed_ && std::fwrite(part.data(), 1, part.size(), file_.get()) != part.size()) failed_ = true;
    };
  }
  // The parts written, ready to be read from the start; none if they could not be kept.
  FilePtr take() {
    if (failed_ || !file_ || std::fflush(file_.get()) != 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0) return nullptr;
    return std::move(file_);
  }

 private:
  FilePtr file_;
  bool failed_ = false;
};

// An answer as the window hands it to the page: the text of a value, finished text as it is, or a large answer's
// parts; never parsed into a JSON value and written again, so that what is measured through this tool is what the
// program holds.
struct PageAnswer {
  bool ok = false;
  std::string text;  // the value's JSON text, or the error sentence
  FilePtr parts;     // the text, when it came in parts
};

PageAnswer page_answer(const ruvo::commands::Dispatcher& dispatcher, const std::string& cmd, const ruvo::Json& args,
                       const std::shared_ptr<ruvo::platform::EventSink>& sink) {
  SpooledParts spooled;
  auto result = dispatcher.run(cmd, args, sink, {}, spooled.parts());
  if (!result) return {false, std::move(result.error())};
  if (!result->was_sent()) {
    return {true, std::move(*result).page_text(), nullptr};
  }
  FilePtr file = spooled.take();
  if (!file) return {false, "ruvo-invoke: could not keep the answer's parts in a temporary file"};
  return {true, std::string(), std::move(file)};
}

void print_answer(const PageAnswer& answer) {
  std::lock_guard lock(output_mutex);
  if (answer.ok && answer.parts) {
    std::cout << "{\"ok\":";
    std::string block(1 << 20, '\0');
    for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), answer.parts.get())) > 0;) {
      std::cout.write(block.data(), static_cast<std::streamsize>(got));
    }
    std::cout << "}\n";
  } else if (answer.ok) {
    std::cout << "{\"ok\":" << answer.text << "}\n";
  } else {
    std::cout << ruvo::page_json_text(ruvo::Json{{"error", answer.text}}) << '\n';
  }
  command_running = false;
  std::cout.flush();
}

void start_command() {
  std::lock_guard lock(output_mutex);
  command_running = true;
}

// Appends the line of an event, as page_json_text writes {"event": NAME, "payload": PAYLOAD}, without copying the
// payload into a new object: a long stream prints tens of thousands of these. The code's event names need no
// escaping ("ai-chat-chunk"); any other name goes through the JSON writer.
void append_event_line(std::string& line, std::string_view event, const ruvo::Json& payload) {
  line += R"({"event":)";
  const bool plain = std::all_of(event.begin(), event.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':' || c == '.';
  });
  if (plain) {
    line += '"';
    line += event;
    line += '"';
  } else {
    line += ruvo::page_json_text(ruvo::Json(event));
  }
  line += R"(,"payload":)";
  ruvo::append_page_json_text(line, payload);
  line += "}\n";
}

class PrintingSink final : public ruvo::platform::EventSink, public ruvo::platform::EventBatchEnd {
 public:
  void emit(std::string_view event, const ruvo::Json& payload) override {
    {
      std::lock_guard lock(output_mutex);
      line_.clear();  // keeps its capacity: one buffer for every line
      append_event_line(line_, event, payload);
      std::cout.write(line_.data(), static_cast<std::streamsize>(line_.size()));
      if (!command_running) std::cout.flush();
      auto counted = printed_events.find(event);
      if (counted == printed_events.end()) counted = printed_events.emplace(std::string(event), 0).first;
      ++counted->second;
    }
    event_printed.notify_all();
  }
  void flush() override {
    std::lock_guard lock(output_mutex);
    std::cout.flush();
  }

 private:
  std::string line_;  // guarded by output_mutex
};

// Whether `count` events named `name` were printed within the limit.
bool wait_for_events(const std::string& name, std::uint64_t count) {
  std::unique_lock lock(output_mutex);
  return event_printed.wait_for(lock, kWaitLimit, [&] {
    auto found = printed_events.find(name);
    return found != printed_events.end() && found->second >= count;
  });
}

class FixedSavePanel final : public ruvo::platform::SavePanel {
 public:
  explicit FixedSavePanel(std::string file) : file_(std::move(file)) {}
  std::optional<std::string> choose_save_path(std::string_view) override { return file_; }

 private:
  std::string file_;
};

int usage(std::string_view option) {
  std::cerr << "ruvo-invoke: unusable " << option << " option\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ruvo::platform::keep_absolute_search_path();  // as the application does: no relative PATH entry
  ruvo::platform::keep_process_private();  // as the application does: children cannot read its memory
  // The program's allocator limits, so that what is measured through this tool is what the program does.
  ruvo::runtime::set_allocator_limits();
  // A test tool never reaches a service outside this machine: a request to anything but loopback fails before it
  // is sent (with no routes, a built-in host such as the update catalog is refused with a sentence).
  ruvo::test_tools::PeerOptions peers;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option(argv[i]);
    if (option == "--save-file") {
      ruvo::platform::install_save_panel(std::make_shared<FixedSavePanel>(argv[i + 1]));
    } else if (option == "--keepers" && std::string_view(argv[i + 1]) == "forked") {
      ruvo::platform::fork_keepers(true);
    } else if (option == "--command-caps") {
      ruvo::terminal::CommandLimits caps;
      if (std::sscanf(argv[i + 1], "%" SCNu64 ",%" SCNu64 ",%" SCNu64 ",%" SCNu64, &caps.processes, &caps.memory_bytes,
                      &caps.tmp_bytes, &caps.home_bytes) != 4) {
        return usage(option);
      }
      ruvo::terminal::set_test_command_limits(caps);
    } else if (ruvo::test_tools::read_peer_option(option, argv[i + 1], peers) ==
               ruvo::test_tools::OptionRead::unusable) {
      return usage(option);
    }
  }
  ruvo::test_tools::install_peer_http_settings(peers);
  if (const char* filter = std::getenv("RUVO_LOG")) {
    (void)ruvo::log::install(filter, false, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
  // libgit2 starts with the first command that reaches Git (open_repo and the like), as in the command-line chat: its
  // start-up parses the system's TLS certificates, a fifth of this tool's start-up, which a chat never needs.
  auto state = ruvo::app::AppState::create(ruvo::app::AppState::GitStartup::on_first_use);
  ruvo::test_tools::sign_in_peer_provider(*state, peers);
  ruvo::commands::Dispatcher dispatcher(state);
  auto sink = std::make_shared<PrintingSink>();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    constexpr const char* kNotAnObject = "ruvo-invoke: not a JSON object line";
    auto parsed = ruvo::parse_outside_json(line, kNotAnObject);
    if (!parsed || !parsed->is_object()) {
      print_line(ruvo::Json{{"error", parsed ? kNotAnObject : parsed.error()}});
      continue;
    }
    ruvo::Json request = std::move(*parsed);
    if (auto wait = request.find("wait_event"); wait != request.end() && wait->is_string()) {
      const auto given = request.find("count");
      const auto count = given != request.end() && given->is_number_unsigned() ? given->get<std::uint64_t>() : 1;
      if (!wait_for_events(wait->get<std::string>(), count)) {
        print_line(ruvo::Json{{"error", "ruvo-invoke: no " + wait->get<std::string>() + " event came"}});
      }
      continue;
    }
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) {
      print_line(ruvo::Json{{"error", "ruvo-invoke: missing \"cmd\""}});
      continue;
    }
    auto args = request.value("args", ruvo::Json::object());
    start_command();
    auto answer = page_answer(dispatcher, cmd->get<std::string>(), args, sink);
    if (auto repeat = request.find("until_found"); repeat != request.end() && *repeat == true) {
      const auto until = std::chrono::steady_clock::now() + kWaitLimit;
      while ((!answer.ok || answer.text == "null") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        answer = page_answer(dispatcher, cmd->get<std::string>(), args, sink);
      }
    }
    print_answer(answer);
    // As the window does once an answer is handed over.
    answer = PageAnswer();
    (void)ruvo::runtime::give_back_memory_after_command();
  }
  {
    std::lock_guard lock(output_mutex);
    std::cout.flush();
  }
  std::_Exit(0);  // background tasks (tool-server start-up) are abandoned, as at the end of the chat
}
