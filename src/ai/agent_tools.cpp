/*
 * Looks up one of four tools by name, checks its JSON arguments and turns the outcome into a JSON
 * object or an error text. The file tools go through the file service and hand it a check built
 * from AssistantFiles, while commands go to the sandboxed shell runner. Reading and writing share
 * the caller's `CompleteReads` map: a read stores a whole text there, and a write over an existing
 * file needs that entry to match the disk. The same map must therefore be passed for the calls
 * that belong together.
 */
#include "ai/agent_tools.hpp"

#include <sys/stat.h>


#include <fmt/core.h>

#include "files/project_files.hpp"
#include "terminal/assistant_files.hpp"
#include "terminal/command_sandbox.hpp"
#include "terminal/shell_runner.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::ai {
namespace {

// A value that isn't a string, such as the number 5, gives the same error as an absent key. An
// empty string passes, so callers that mind must test for it themselves.
ruvo::Result<std::string, std::string> require_tool_argument(const Json& arguments, const char* key) {
  if (arguments.is_object()) {
    if (const auto it = arguments.find(key); it != arguments.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(fmt::format("Missing tool argument: {}", key));
}

// The first `limit` characters (Unicode scalar values) of UTF-8 text; whether anything was cut.
bool cut_to_characters(std::string& text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx, so only the first byte of a character is
    // counted and a cut never splits one. With limit 2, "aéb" (bytes 61 C3 A9 62) reaches the
    // limit at the third character, index 3, and keeps "aé"; "aé" alone stays whole and gives
    // false.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == limit) {
        text.resize(i);
        return true;
      }
      ++characters;
    }
  }
  return false;
}

// The same rule as the assistant's commands: what their sandbox hides the read tools refuse, and what it keeps
// read-only or hides the write tool refuses.
files::PlaceCheck readable(const terminal::AssistantFiles& rule, const std::string& shown) {
  // `rule` is held by reference and must outlive the returned check; `shown` is copied.
  return [&rule, shown](const std::string& place) { return rule.read_refusal(place, shown); };
}

ruvo::Result<Json, std::string> read_file_tool(const std::string& expected_repo, const Json& arguments,
                                               CompleteReads& reads, const files::FileService& service) {
  RUVO_ASSIGN_OR_RETURN(path, require_tool_argument(arguments, "path"));
  const terminal::AssistantFiles rule(expected_repo);
  RUVO_ASSIGN_OR_RETURN(read, files::read_project_file(service, *path, files::kDefaultLineLimit, std::nullopt,
                                                       readable(rule, *path)));
  // This must come before the cut below, because a later write compares the full text. The limit
  // here counts bytes: 9000 two-byte characters are 18000 bytes, so they are returned uncut but
  // not remembered.
  if (!read->truncated && !read->is_binary && read->content.size() <= kRememberedReadBytes) {
    reads[*path] = read->content;
  }
  const bool cut = cut_to_characters(read->content, kReadCharacters);
  return Json{{"path", *path},
              {"content", std::move(read->content)},
              {"language", read->language},
              {"line_count", read->line_count},
              {"is_binary", read->is_binary},
              {"truncated", read->truncated || cut}};
}

ruvo::Result<Json, std::string> list_directory_tool(const std::string& expected_repo, const Json& arguments,
                                                    const files::FileService& service) {
  RUVO_ASSIGN_OR_RETURN(path, require_tool_argument(arguments, "path"));
  const terminal::AssistantFiles rule(expected_repo);
  // Only the wording handed to the refusal changes; the listing still gets the path as the model
  // gave it.
  const std::string shown = path->empty() || *path == "." ? "The repository's top folder" : *path;
  RUVO_ASSIGN_OR_RETURN(rows, files::list_project_files(service, *path, readable(rule, shown)));
  Json files = Json::array();
  for (std::size_t i = 0; i < rows->size() && i < kListedRows; ++i) {
    const auto& row = (*rows)[i];
    // An unknown time or language becomes null, so every row has the same members.
    files.push_back({{"path", row.path},
                     {"name", row.name},
                     {"path_is_utf8", row.path_is_utf8},
                     {"is_directory", row.is_directory},
                     {"size", row.size},
                     {"modified", row.modified ? Json(*row.modified) : Json()},
                     {"language", row.language ? Json(*row.language) : Json()}});
  }
  return Json{{"files", std::move(files)}};
}

ruvo::Result<Json, std::string> write_file_tool(const std::string& expected_repo, const Json& arguments,
                                                CompleteReads& reads, const files::FileService& service) {
  RUVO_ASSIGN_OR_RETURN(path, require_tool_argument(arguments, "path"));
  RUVO_ASSIGN_OR_RETURN(content, require_tool_argument(arguments, "content"));
  if (content->size() > kWriteBytes) return std::unexpected("Write is too large; split the change");
  // The file service's guard comes before anything looks at the target, so an answer never tells whether a file
  // outside the project exists.
  const auto root = service.project_root();
  if (!root) return std::unexpected(files::kNoProjectLoaded);
  if (!files::is_writable_project_path(service, (*root / *path).string())) {
    return std::unexpected(files::kOutsideProject);
  }
  // A place the assistant may never write is refused before the complete read is asked for, so that the model is
  // not sent to read what it cannot change; an existing file is then replaced only as it was read.
  const terminal::AssistantFiles rule(expected_repo);
  // Returns the refusal text, or nothing when the write may go ahead.
  const auto allowed = [&](const std::string& place) -> std::optional<std::string> {
    if (auto refusal = rule.write_refusal(place, *path)) return refusal;
    struct stat info {};
    // lstat doesn't follow a symbolic link, so even a dangling one counts as an existing file and
    // needs a remembered read.
    if (::lstat(place.c_str(), &info) != 0) return std::nullopt;
    // The key is the exact spelling: a file read as "./a.txt" has no entry when written as
    // "a.txt".
    const auto remembered = reads.find(*path);
    if (remembered == reads.end()) return "Read the complete existing file before replacing it";
    // Reads with the same line limit as the read tool, so both texts are comparable.
    auto current = files::read_project_file(service, *path, files::kDefaultLineLimit, std::nullopt);
    if (!current) return current.error();
    if (current->truncated || current->content != remembered->second) {
      return "File changed or was truncated; read it again before editing";
    }
    return std::nullopt;
  };
  RUVO_RETURN_IF_ERROR(files::write_project_file(service, *path, *content, allowed));
  // Reached only after a successful write. It lets the agent replace the file again without
  // another read, as the next check compares the disk with this text.
  reads[*path] = *content;
  return Json{{"written", *path}};
}

ruvo::Result<Json, std::string> run_command_tool(const std::string& expected_repo, const Json& arguments,
                                                 std::stop_token stop) {
  RUVO_ASSIGN_OR_RETURN(command, require_tool_argument(arguments, "command"));
  // Trimming serves only this test; the command runs as given. Exactly 8000 bytes still pass.
  if (text::trim(*command).empty() || command->size() > kCommandBytes) return std::unexpected("Invalid command");
  // The model chose this command: it runs in the sandbox, which reaches no network and no secret, and changes no
  // file but the work tree's own (git's data there stays read-only).
  RUVO_ASSIGN_OR_RETURN(output, terminal::run_shell_command(*command, expected_repo, terminal::command_time_limit(),
                                                             terminal::Confinement::sandboxed, std::move(stop)));
  // A non-zero exit code is still a normal result for the model, not an error of the tool.
  const bool failed = output->code != 0;
  std::vector<std::string> notes;
  // Both checks look at the full output, before it is shortened, so a telling line past the first
  // 4000 characters still counts.
  if (failed && terminal::looks_like_git_data_write(output->out, output->err)) {
    notes.emplace_back(terminal::kGitDataReadOnlyNote);
  }
  if (failed && terminal::looks_like_network_failure(output->out, output->err)) {
    notes.emplace_back(terminal::kNoNetworkNote);
  }
  // Each stream has its own limit, so together they can hold up to 8000 characters.
  cut_to_characters(output->out, kCommandOutputCharacters);
  cut_to_characters(output->err, kCommandOutputCharacters);
  Json result{{"code", output->code}, {"stdout", std::move(output->out)}, {"stderr", std::move(output->err)}};
  if (!notes.empty()) result["note"] = text::join(notes, " ");
  return result;
}

}  // namespace

// Names must match exactly, and `stop` reaches only the command tool.
ruvo::Result<Json, std::string> run_agent_tool(const std::string& expected_repo, const std::string& name,
                                               const Json& arguments, CompleteReads& complete_reads,
                                               const files::FileService& file_service, std::stop_token stop) {
  if (name == "read_file") return read_file_tool(expected_repo, arguments, complete_reads, file_service);
  if (name == "list_directory") return list_directory_tool(expected_repo, arguments, file_service);
  if (name == "write_file") return write_file_tool(expected_repo, arguments, complete_reads, file_service);
  if (name == "run_command") return run_command_tool(expected_repo, arguments, std::move(stop));
  return std::unexpected(fmt::format("Unknown local tool: {}", name));
}

}  // namespace ruvo::ai
