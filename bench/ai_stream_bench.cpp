// Times a streamed chat answer of 50,000 pieces through stream_chat_completion (the stream reader and the event of
// every piece) against the raw transfer of the same body from the same scripted backend on 127.0.0.1, and how long
// after a piece left the backend its "ai-chat-chunk" event was emitted.
//
//   ruvo-bench-ai-stream [ROUNDS [PIECES]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/chat_requests.hpp"
#include "ai/chat_records.hpp"
#include "bench_timing.hpp"
#include "platform/http_profiles.hpp"
#include "support/scripted_ai_backend.hpp"

namespace {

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

    auto client = ruvo::platform::make_ai_client();
    if (!client) throw std::runtime_error(client.error());
    const std::string url = backend.url() + "/v1/chat/completions";
    const ruvo::ai::PythonBridge bridge(backend.url(), false,
                                         std::make_shared<const ruvo::platform::HttpClient>(std::move(*client)));
    bridge.set_connected(true);

    std::printf("%d pieces, %zu bytes of events, %d rounds\n", count, body_bytes, rounds);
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
