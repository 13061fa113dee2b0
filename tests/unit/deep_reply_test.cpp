// A peer that answers with a value nested thousands deep gets a refusal with a sentence from every reader of peer
// replies, never a crash: no reader recurses per level, and none keeps more levels than its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ai/chat_records.hpp"
#include "auth/account_reply.hpp"
#include "hosting/wire_records.hpp"
#include "base/json.hpp"
#include "mcp/json_rpc.hpp"
#include "updates/update_records.hpp"

namespace ruvo {
namespace {

// Two JSON texts, one of nested arrays and one of nested objects, go to the parsers for updates,
// tool server messages, hosting, AI backend and account replies. Each parser sits in a lambda that
// reduces its result to one string, which must begin with an expected refusal. Streamed chat
// events are checked by their resulting kind instead.
constexpr std::size_t kPlantedDepth = 12'000;

std::string nested_arrays() { return std::string(kPlantedDepth, '[') + std::string(kPlantedDepth, ']'); }

// A level takes six bytes here and two in the array form, giving 72001 bytes against 24000, so a
// size limit can trip on this shape alone. The innermost 1 is needed because a key must have a
// value.
std::string nested_objects() {
  std::string text;
  for (std::size_t i = 0; i < kPlantedDepth; ++i) text += "{\"a\":";
  return text + "1" + std::string(kPlantedDepth, '}');
}

// Success turns into "read", so a parser that accepts the text shows up plainly in the failure
// message.
template <typename T, typename E>
std::string refusal(const ruvo::Result<T, E>& read) {
  return read ? std::string("read") : std::string(read.error());
}

struct Reader {
  const char* name;
  std::function<std::string(const std::string&)> read;
  // How the refusal starts; a reader with a size limit may refuse the longer shape for its size first.
  std::vector<std::string> refusal_starts;
};

TEST(DeepReply, EveryPeerReaderRefusesTwelveThousandLevelsWithASentence) {
  // The expected texts stop before the column number, which depends on the shape being read.
  const std::vector<Reader> readers{
      {"update envelope", [](const std::string& t) { return refusal(updates::read_envelope(t)); },
       {"recursion limit exceeded at line 1 column "}},
      {"update payload", [](const std::string& t) { return refusal(updates::read_payload(t)); },
       {"recursion limit exceeded at line 1 column "}},
      {"update catalog", [](const std::string& t) { return refusal(updates::read_catalog(t)); },
       {"recursion limit exceeded at line 1 column "}},
      {"tool server message", [](const std::string& t) { return refusal(mcp::parse_peer_json(t)); },
       {"recursion limit exceeded at line 1 column "}},
      {"hosting reply", [](const std::string& t) { return refusal(hosting::parse_reply_json(t)); },
       {"recursion limit exceeded at line 1 column "}},
      {"agent backend reply", [](const std::string& t) { return refusal(ai::read_backend_json(t)); },
       {"recursion limit exceeded at line 1 column "}},
      {"one-shot answer", [](const std::string& t) { return refusal(ai::read_completion_content(t)); },
       {kJsonTooDeep}},
      {"account reply",
       [](const std::string& t) {
         // This reader takes a whole HTTP response; status 200 leaves the body as the reason for
         // refusal.
         platform::HttpResponse response;
         response.status = 200;
         response.body = t;
         return refusal(auth::read_account_response(response));
       },
       {auth::kAccountResponseInvalid, auth::kAccountResponseTooLarge}},
  };
  for (const auto& reader : readers) {
    for (const auto& text : {nested_arrays(), nested_objects()}) {
      const std::string outcome = reader.read(text);
      // One matching start is enough, so the account reader may refuse for either of its two
      // reasons.
      const bool refused = std::any_of(reader.refusal_starts.begin(), reader.refusal_starts.end(),
                                       [&](const std::string& start) { return outcome.starts_with(start); });
      EXPECT_TRUE(refused) << reader.name << ": " << outcome;
    }
  }
}

TEST(DeepReply, AStreamedChatEventNestedDeepIsNoChatEvent) {
  // The second text hides the nesting under a "choices" key, so the outer object alone does not
  // rule it out as a chat event.
  for (const auto& text : {nested_arrays(), "{\"choices\":" + nested_objects() + "}"}) {
    EXPECT_NE(ai::read_stream_event(text).kind, ai::StreamEvent::Kind::chunks);
  }
}

}  // namespace
}  // namespace ruvo
