/*
 * Cuts an arriving response body into lines and builds the answer from the events they carry. Each
 * piece joins a buffer, its complete lines are handled in order, and a trailing partial line waits
 * for the next piece. The closing call gives the text only if the end marker was read.
 */
#include "ai/chat_stream_parser.hpp"

#include <cstring>

#include "ai/chat_records.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::ai {

ruvo::Result<void, std::string> ChatStreamParser::feed(std::string_view piece) {
  if (done_) return {};
  // Lines already taken leave the buffer only now, once per piece, so a piece of many lines costs one move.
  if (consumed_ > 0) {
    pending_.erase(0, consumed_);
    consumed_ = 0;
  }
  // The sum counts the waiting partial line and the whole new piece: with 100 bytes waiting, a
  // piece of 1048476 bytes fits and one byte more fails.
  if (pending_.size() + piece.size() > kMaxPendingStreamBytes) return std::unexpected(kStreamTooLarge);
  pending_.append(piece);
  while (!done_) {
    const char* start = pending_.data() + consumed_;
    const auto* feed_at = static_cast<const char*>(std::memchr(start, '\n', pending_.size() - consumed_));
    if (feed_at == nullptr) break;
    const std::string_view line(start, static_cast<std::size_t>(feed_at - start) + 1);
    consumed_ += line.size();
    RUVO_RETURN_IF_ERROR(handle_line(line));
  }
  return {};
}

ruvo::Result<void, std::string> ChatStreamParser::handle_line(std::string_view line) {
  // Checked per line, since a piece of the body may end in the middle of a multi-byte character.
  if (!text::is_valid_utf8(line)) return std::unexpected(kStreamInvalidText);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Only "data: " with exactly one space carries an event; "event:", "id:", comments and "data:" are skipped.
  if (!line.starts_with("data: ")) return {};
  const std::string_view payload = line.substr(6);
  if (payload == "[DONE]") {
    done_ = true;
    return {};
  }
  StreamEvent event = read_stream_event(payload);
  switch (event.kind) {
    case StreamEvent::Kind::invalid_json:
      return std::unexpected(kStreamInvalidEvent);
    case StreamEvent::Kind::error:
      return std::unexpected(kStreamGenerationFailed);
    case StreamEvent::Kind::other:
      return {};
    case StreamEvent::Kind::chunks:
      for (const auto& piece : event.pieces) {
        // The sink gets the text before the outcome is known, so a later error leaves a partial
        // answer shown.
        on_chunk_(piece);
        answer_ += piece;
      }
      return {};
  }
  return {};
}

ruvo::Result<std::string, std::string> ChatStreamParser::finish() {
  if (!done_) return std::unexpected(kStreamEndedEarly);
  if (answer_.empty()) return std::unexpected(kStreamEmpty);
  return std::move(answer_);
}

}  // namespace ruvo::ai
