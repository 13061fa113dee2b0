#pragma once
// Every tool the connected servers offer, under its name (one entry per name: the server that registered it last
// owns it and gets its calls), each server's list of names, and call statistics. Thread-safe: readers share the
// lock; registering, unregistering and the statistics of a finished call take it alone.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/records.hpp"

namespace ruvo::mcp {

struct RegisteredTool {
  mcp::Tool tool;
  std::string server_name;          // whose registration wrote the entry; calls go there
  std::uint64_t registered_at = 0;  // seconds since the Unix epoch
  std::uint64_t call_count = 0;     // successful calls since the entry was written
  std::optional<std::uint64_t> last_called;
  double average_latency_ms = 0.0;
};

// The page's form: tool, server_name, registered_at, call_count, last_called (or null), average_latency_ms (null
// when not finite).
Json to_json(const RegisteredTool& entry);

class ToolRegistry {
 public:
  // Each tool under its name (replacing whatever entry had it), the server's list replaced; nothing for no tools.
  void register_tools(const std::string& server, const std::vector<mcp::Tool>& tools);
  // Removes the server's list and the entry of every name in it, whoever registered that name last.
  void unregister_tools(const std::string& server);
  void clear();

  std::size_t tool_count() const;
  std::vector<RegisteredTool> list_registered_tools() const;
  std::vector<RegisteredTool> list_server_tools(const std::string& server) const;
  // The server that owns `tool`, or none.
  std::optional<std::string> server_of(const std::string& tool) const;
  // A finished successful call of `tool` that took `latency_ms`; nothing when the name has no entry any more.
  void record_call(const std::string& tool, std::uint64_t latency_ms);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, RegisteredTool> tools_;
  std::map<std::string, std::vector<std::string>> server_tools_;
};

// Whole seconds of the system clock since the Unix epoch (0 before it).
std::uint64_t unix_seconds_now();

}  // namespace ruvo::mcp
