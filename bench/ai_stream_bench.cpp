// Times a streamed chat answer of 50,000 pieces from one scripted backend on 127.0.0.1, in three ways:
// - whole processes: the "stream_chat" command through ruvo-invoke (after "check_ai_backend", as the page does it)
//   against one `curl -N` that asks the same health path and then posts the same request, each writing what it
//   reads to a file, the sides alternating; each side's fixed cost (the process with the health request alone) is
//   measured in the same pair, so the stream can be compared with both fixed costs counted or with neither;
// - in this process: stream_chat_completion (the stream reader and the event of every piece) against the raw
//   transfer of the same body through the same HTTP client;
// - how long after a piece left the backend its "ai-chat-chunk" event was emitted, the first piece's above all.
//
//   ruvo-bench-ai-stream [ROUNDS [PIECES]]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/chat_requests.hpp"
#include "ai/chat_records.hpp"
#include "bench_process.hpp"
#include "bench_timing.hpp"
#include "support/scripted_ai_backend.hpp"

namespace {

namespace fs = std::filesystem;
using ruvo::bench::Clock;
using namespace ruvo::testing;

// Counts chunk events and keeps the time of each (the page's side of the bridge costs nothing here).
class TimingSink final : public ruvo::platform::EventSink {
 public:
  void emit(std::string_view event, const ruvo::Json&) override {
    if (event != "ai-chat-chunk") return;
    if (record_) times_.push_back(Clock::now());
    ++chunks_;
  }
  void record() { record_ = true; }
  std::size_t chunks() const { return chunks_; }
  const std::vector<Clock::time_point>& times() const { return times_; }

 private:
  bool record_ = false;
  std::size_t chunks_ = 0;
  std::vector<Clock::time_point> times_;
};

std::vector<std::string> answer_pieces(int count) {
  std::vector<std::string> pieces;
  pieces.reserve(count + 1);
  for (int i = 0; i < count; ++i) pieces.push_back(sse_data(sse_text_event("token " + std::to_string(i % 1000) + " ")));
  pieces.push_back(sse_data("[DONE]"));
  return pieces;
}

double raw_transfer(const ruvo::platform::HttpClient& client, const std::string& url, std::size_t expected_bytes) {
  auto request = ruvo::platform::HttpRequest::post_json(
      url, ruvo::ai::streaming_request_body(ruvo::ai::single_user_message("bench")));
  request.headers.emplace_back("Accept", "text/event-stream");
  std::size_t bytes = 0;
  request.on_body = [&](std::string_view piece) {
    bytes += piece.size();
    return true;
  };
  const auto start = Clock::now();
  auto response = client.send(request);
  const double seconds = ruvo::bench::seconds_since(start);
  if (!response || bytes != expected_bytes) throw std::runtime_error("the raw transfer did not read the whole body");
  return seconds;
}

struct ProcessRound {
  double curl = 0, ours = 0;
  // Each process with the health request alone (ruvo-invoke: "check_ai_backend"): its fixed cost.
  double curl_start_up = 0, start_up = 0;
  double curl_cpu = 0, our_cpu = 0, start_up_cpu = 0;  // user + system time of the same runs
};

// Whole processes: curl -N against ruvo-invoke's "stream_chat", the first side alternating between rounds.
std::vector<ProcessRound> compare_processes(const std::string& backend_url, int rounds, int count,
                                            std::size_t body_bytes) {
  char folder_template[] = "/tmp/ruvo-bench-ai-stream-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  const fs::path folder = folder_template;
  const fs::path body = folder / "request.json", commands = folder / "commands.jsonl", out = folder / "out",
                 check_only = folder / "check.jsonl";
  std::ofstream(body) << ruvo::ai::streaming_request_body(ruvo::ai::single_user_message("bench"));
  const std::string check = R"({"cmd":"check_ai_backend","args":{}})" "\n";
  std::ofstream(commands) << check << R"({"cmd":"stream_chat","args":{"message":"bench"}})" "\n";
  std::ofstream(check_only) << check;
  ::setenv("RUVO_AI_URL", backend_url.c_str(), 1);
  std::string body_argument = "@";  // appended, not prefixed: GCC 12 at -O3 misreads the prefix as an overlap
  body_argument += body.string();
  // The health request first, as ruvo-invoke's check does; its answer is not part of the output compared.
  const std::vector<std::string> curl_check = {"curl", "-s", "-S", "-o", "/dev/null", backend_url + "/health"};
  std::vector<std::string> curl = curl_check;
  curl.insert(curl.end(), {"--next", "-N", "-s", "-S", "-H", "Content-Type: application/json", "-H",
                           "Accept: text/event-stream", "--data-binary", body_argument,
                           backend_url + "/v1/chat/completions"});
  const std::vector<std::string> invoke = {RUVO_INVOKE_PATH};
  std::vector<ProcessRound> results;
  for (int round = 0; round < rounds; ++round) {
    ProcessRound result;
    ruvo::bench::run_alternating(
        round,
        [&] {
          const auto run = ruvo::bench::spawn_measured(curl, out);
          if (run.status != 0 || run.out.size() != body_bytes) throw std::runtime_error("curl did not read the whole body");
          result.curl = run.wall;
          result.curl_cpu = ruvo::bench::cpu_seconds(run.usage);
          const auto fixed = ruvo::bench::spawn_measured(curl_check, out);
          if (fixed.status != 0) throw std::runtime_error("curl's health request failed");
          result.curl_start_up = fixed.wall;
        },
        [&] {
          const auto run = ruvo::bench::spawn_measured(invoke, out, commands);
          std::size_t chunks = 0;
          for (auto at = run.out.find("\"ai-chat-chunk\""); at != std::string::npos;
               at = run.out.find("\"ai-chat-chunk\"", at + 1)) {
            ++chunks;
          }
          if (run.status != 0 || chunks != static_cast<std::size_t>(count) || !run.out.starts_with("{\"ok\":true}")) {
            throw std::runtime_error("ruvo-invoke did not stream the whole answer: " + run.out.substr(0, 200));
          }
          result.ours = run.wall;
          result.our_cpu = ruvo::bench::cpu_seconds(run.usage);
          const auto fixed = ruvo::bench::spawn_measured(invoke, out, check_only);
          if (fixed.status != 0 || fixed.out != "{\"ok\":true}\n") throw std::runtime_error("the backend check failed");
          result.start_up = fixed.wall;
          result.start_up_cpu = ruvo::bench::cpu_seconds(fixed.usage);
        });
    std::printf("pair %d: curl -N %.1f ms (CPU %.1f), ruvo-invoke stream_chat %.1f ms (CPU %.1f; %.3fx); health "
                "request alone: curl %.1f ms, ruvo-invoke %.1f ms (CPU %.1f)\n",
                round, result.curl * 1e3, result.curl_cpu * 1e3, result.ours * 1e3, result.our_cpu * 1e3,
                result.ours / result.curl, result.curl_start_up * 1e3, result.start_up * 1e3,
                result.start_up_cpu * 1e3);
    results.push_back(result);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return results;
}

}  // namespace

int main(int argc, char** argv) {
  return ruvo::bench::run_reporting_errors([&] {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50000;
    ScriptedAiBackend backend;
    ScriptedStream stream;
    stream.pieces = answer_pieces(count);
    std::size_t body_bytes = 0;
    for (const auto& piece : stream.pieces) body_bytes += piece.size();
    backend.set_stream(stream);

    auto client = ruvo::ai::make_ai_client();
    if (!client) throw std::runtime_error(client.error());
    const std::string url = backend.url() + "/v1/chat/completions";
    const ruvo::ai::PythonBridge bridge(backend.url(), false,
                                         std::make_shared<const ruvo::platform::HttpClient>(std::move(*client)));
    bridge.set_connected(true);

    std::printf("%d pieces, %zu bytes of events, %d rounds; load %s\n", count, body_bytes, rounds,
                ruvo::bench::load_average().c_str());
    {
      const auto pairs = compare_processes(backend.url(), rounds, count, body_bytes);
      std::vector<double> curl_times, our_times, curl_start_ups, start_ups, ratios, curl_cpu, our_cpu, start_up_cpu,
          stream_ratios;
      for (const auto& pair : pairs) {
        curl_times.push_back(pair.curl);
        our_times.push_back(pair.ours);
        start_ups.push_back(pair.start_up);
        curl_start_ups.push_back(pair.curl_start_up);
        ratios.push_back(pair.ours / pair.curl);
        curl_cpu.push_back(pair.curl_cpu);
        our_cpu.push_back(pair.our_cpu);
        start_up_cpu.push_back(pair.start_up_cpu);
        stream_ratios.push_back((pair.ours - pair.start_up) / std::max(pair.curl - pair.curl_start_up, 1e-6));
      }
      const double curl = ruvo::bench::median(curl_times), ours = ruvo::bench::median(our_times);
      std::printf("processes, medians: curl -N %.1f ms (%.1f ms with the health request alone), ruvo-invoke %.1f ms "
                  "(%.1f ms with the check alone); ratio of medians %.3f (pairs %.3f-%.3f); load %s\n",
                  curl * 1e3, ruvo::bench::median(curl_start_ups) * 1e3, ours * 1e3,
                  ruvo::bench::median(start_ups) * 1e3, ours / curl,
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                  ruvo::bench::load_average().c_str());
      std::printf("without either side's fixed cost: median of pair ratios %.3f (pairs %.3f-%.3f); CPU medians: curl -N "
                  "%.1f ms, ruvo-invoke %.1f ms, of it with the check alone %.1f ms\n",
                  ruvo::bench::median(stream_ratios), *std::min_element(stream_ratios.begin(), stream_ratios.end()),
                  *std::max_element(stream_ratios.begin(), stream_ratios.end()), ruvo::bench::median(curl_cpu) * 1e3,
                  ruvo::bench::median(our_cpu) * 1e3, ruvo::bench::median(start_up_cpu) * 1e3);
    }

    std::vector<double> raw_times, stream_times, ratios;
    for (int round = 0; round < rounds; ++round) {
      double raw = 0, ours = 0;
      ruvo::bench::run_alternating(
          round, [&] { raw = raw_transfer(bridge.client(), url, body_bytes); },
          [&] {
            TimingSink sink;
            const auto start = Clock::now();
            auto answer = ruvo::ai::stream_chat_completion(bridge, "bench", std::nullopt, sink);
            ours = ruvo::bench::seconds_since(start);
            if (!answer || sink.chunks() != static_cast<std::size_t>(count)) {
              throw std::runtime_error("the stream did not complete: " + (answer ? "chunk count" : answer.error()));
            }
          });
      raw_times.push_back(raw);
      stream_times.push_back(ours);
      ratios.push_back(ours / raw);
      std::printf("round %d: raw %.1f ms, stream_chat_completion %.1f ms (%.3fx)\n", round, raw * 1e3, ours * 1e3,
                  ours / raw);
    }
    const double raw = ruvo::bench::median(raw_times), ours = ruvo::bench::median(stream_times);
    std::printf("median: raw %.1f ms, stream %.1f ms; overhead %.2f%% of the raw transfer (%.2f us per piece); "
                "median of round ratios %.3f\n",
                raw * 1e3, ours * 1e3, (ours - raw) / raw * 100, (ours - raw) / count * 1e6,
                ruvo::bench::median(ratios));

    // Latency: pieces 20 ms apart; each event's time against the moment its piece left the backend.
    constexpr int kLatencyPieces = 50;
    ScriptedStream paced;
    paced.pieces = answer_pieces(kLatencyPieces);
    paced.pause = std::chrono::milliseconds(20);
    std::mutex sent_mutex;
    std::vector<Clock::time_point> sent(paced.pieces.size());
    paced.before_piece = [&](std::size_t index) {
      std::lock_guard lock(sent_mutex);
      sent[index] = Clock::now();
    };
    backend.set_stream(paced);
    TimingSink sink;
    sink.record();
    auto answer = ruvo::ai::stream_chat_completion(bridge, "bench", std::nullopt, sink);
    if (!answer || sink.times().size() != static_cast<std::size_t>(kLatencyPieces)) {
      throw std::runtime_error("the paced stream did not complete");
    }
    std::vector<double> delays;
    {
      std::lock_guard lock(sent_mutex);
      for (int i = 0; i < kLatencyPieces; ++i) {
        delays.push_back(std::chrono::duration<double, std::micro>(sink.times()[i] - sent[i]).count());
      }
    }
    std::printf("event after its piece was sent: first %.0f us, median %.0f us, max %.0f us (%d pieces 20 ms apart)\n",
                delays.front(), ruvo::bench::median(delays), *std::max_element(delays.begin(), delays.end()),
                kLatencyPieces);
  });
}
