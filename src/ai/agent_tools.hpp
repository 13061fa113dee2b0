#pragma once
// The assistant agent's four local tools on the open project: read a file, list a folder, write a file, run a
// command. One call runs one tool and answers the JSON object that goes back to the model (members in name order),
// or a sentence that the turn reports to the model.
//
// An existing file is replaced only when the agent read it whole in the same turn and it has not changed since:
// `CompleteReads` remembers those texts (and what the agent wrote) by the path as the model wrote it.
#include <expected>
#include <map>
#include <stop_token>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "files/file_service.hpp"

namespace ruvo::ai {

using CompleteReads = std::map<std::string, std::string>;

// Text and size limits of the tools.
inline constexpr std::size_t kRememberedReadBytes = 16000;   // a complete read up to this size is remembered
inline constexpr std::size_t kReadCharacters = 16000;        // characters of content returned
inline constexpr std::size_t kListedRows = 100;
inline constexpr std::size_t kWriteBytes = 32000;
inline constexpr std::size_t kCommandBytes = 8000;
inline constexpr std::size_t kCommandOutputCharacters = 4000;

// Runs the tool `name` with the model's `arguments` in the repository `expected_repo` (which has just passed the
// expected-repository guard). Commands run without the environment's secrets and with standard input closed, within
// terminal::command_time_limit(); `stop` (the turn ended) kills a running command with everything it started.
ruvo::Result<Json, std::string> run_agent_tool(const std::string& expected_repo, const std::string& name,
                                               const Json& arguments, CompleteReads& complete_reads,
                                               const files::FileService& file_service, std::stop_token stop = {});

}  // namespace ruvo::ai
