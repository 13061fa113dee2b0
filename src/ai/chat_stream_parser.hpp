#pragma once
// Reads a streamed chat answer (server-sent events) piece by piece as the body arrives: "data: " lines carry one
// JSON event each, "data: [DONE]" ends the answer. Every piece of text is handed on as soon as its line is complete.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include "base/result.hpp"

namespace ruvo::ai {

// Unparsed bytes kept between body pieces; more than this fails the stream (the limit applies when a piece is added,
// before its lines are taken out).
inline constexpr std::size_t kMaxPendingStreamBytes = 1u << 20;

inline constexpr const char* kStreamTooLarge = "AI stream event exceeds the allowed size";
inline constexpr const char* kStreamInvalidText = "AI stream contained invalid text";
inline constexpr const char* kStreamInvalidEvent = "AI stream contained an invalid event";
inline constexpr const char* kStreamGenerationFailed = "AI generation failed; the displayed response is incomplete";
inline constexpr const char* kStreamEndedEarly =
    "AI stream ended before completion; the displayed response is incomplete";
inline constexpr const char* kStreamEmpty = "AI returned an empty response; try again";
inline constexpr const char* kStreamInterrupted = "AI stream interrupted; the displayed response is incomplete";

class ChatStreamParser {
 public:
  using ChunkSink = std::function<void(std::string_view piece)>;
  explicit ChatStreamParser(ChunkSink on_chunk) : on_chunk_(std::move(on_chunk)) {}

  // Adds a piece of the body and handles every line it completes. An error ends the stream: call nothing after it.
  // Once "[DONE]" was read, further pieces are ignored.
  ruvo::Result<void, std::string> feed(std::string_view piece);
  bool done() const { return done_; }
  // The end of the body: the whole answer, or why there is none.
  ruvo::Result<std::string, std::string> finish();

 private:
  ruvo::Result<void, std::string> handle_line(std::string_view line);

  ChunkSink on_chunk_;
  std::string pending_;
  std::size_t consumed_ = 0;  // bytes at the front of pending_ already taken as lines
  std::string answer_;
  bool done_ = false;
};

}  // namespace ruvo::ai
