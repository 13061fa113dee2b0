/*
 * Keeps the record of a paused rebase as a JSON file in the repository's git directory, together
 * with a small marker file for the work tree. A save encodes the state, flushes it to a temporary
 * file and swaps it in by renames, with the old record held as a backup until the new one stands.
 * A load reads the record, or the backup when the record is missing, decodes it, checks it against
 * the repository and drops it if the rebase had in fact finished. Plain loading and loading for
 * recovery share that path and differ in how they answer an unusable record. The test seam is
 * state shared by the whole process, behind a mutex.
 */
#include "git/rebase_state.hpp"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "git/handles.hpp"
#include "git/repo_objects.hpp"
#include "base/json.hpp"
#include "platform/file_io.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// The extension matters: replay_state_paths replaces it to name the backup and the temporary file.
constexpr const char* kRecordName = "ruvo-studio-rebase-state.json";

// The installed test seam; empty outside tests. Readers take a copy so a seam is never changed under a save.
std::mutex seam_mutex;
RecordFileSeam installed_seam;

// The lock covers the copy alone, so the seam's functions run with the mutex free and may
// themselves lead to another call of current_seam.
RecordFileSeam current_seam() {
  std::lock_guard lock(seam_mutex);
  return installed_seam;
}

// ---------------------------------------------------------------------------------------------------------------------
// Encoding and strict decoding

const char* action_name(ReplayAction::Kind kind) {
  switch (kind) {
    case ReplayAction::Kind::Pick: return "Pick";
    // Neither encoder asks for this name: both write a Reword as an object holding its message
    // before they come here.
    case ReplayAction::Kind::Reword: return "Reword";
    case ReplayAction::Kind::Squash: return "Squash";
    case ReplayAction::Kind::Fixup: return "Fixup";
  }
  // Reached only by a value outside the enumeration, which is then written as a Pick.
  return "Pick";
}


// The error is a sentence that grows on its way out, each level putting its place in front: "field
// `steps`: step 2: action `Reword`: ..." followed by the complaint about the type.
template <typename T>
using Decoded = ruvo::Result<T, std::string>;

Decoded<std::string> as_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Only true integers of 0 or more: nlohmann would otherwise turn 1.5 into 1 and -1 into a huge number.
Decoded<std::uint64_t> as_u64(const Json& value) {
  // Asked first because nlohmann's is_number_integer is true for unsigned values as well, and
  // reading 2^63 as a signed number would make it negative.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  // A negative integer has the right type but the wrong range, so -1 is quoted as an invalid
  // value, where 1.5 goes on to the complaint about its type.
  if (value.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: {}, expected an unsigned integer", describe_json_value(value)));
  }
  return std::unexpected(invalid_type(value, "an unsigned integer"));
}

Decoded<std::vector<std::string>> as_string_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence of strings"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    auto text = as_string(item);
    // Each good element has been appended by now, so the size of the list is the index of the bad
    // one, counted from 0.
    if (!text) return std::unexpected(fmt::format("element {}: {}", out.size(), text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// An action has two shapes: a bare string for Pick, Squash and Fixup, and {"Reword": "new
// message"} for the one that carries text. Both encoders write exactly these.
Decoded<ReplayAction> as_action(const Json& value) {
  static constexpr const char* kExpected = "expected one of `Pick`, `Reword`, `Squash`, `Fixup`";
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (name == "Pick") return ReplayAction::pick();
    if (name == "Squash") return ReplayAction::squash();
    if (name == "Fixup") return ReplayAction::fixup();
    // Reword is a known name here but lacks its text, so it gets its own sentence and not "unknown
    // action".
    if (name == "Reword") return std::unexpected("the action `Reword` needs its message");
    return std::unexpected(fmt::format("unknown action {}, {}", describe_json_value(value), kExpected));
  }
  if (value.is_object()) {
    // This also makes the iterator below valid: an empty object has no first entry to read.
    if (value.size() != 1) return std::unexpected("an action object must hold exactly one key");
    // Read the single entry through an iterator that outlives the reads: `*value.items().begin()` would bind to a
    // temporary that is gone before its key is used.
    const auto entry = value.begin();
    const std::string& name = entry.key();
    const Json& message = entry.value();
    if (name != "Reword") return std::unexpected(fmt::format("unknown action `{}` with a value, expected `Reword`", name));
    auto text = as_string(message);
    if (!text) return std::unexpected(fmt::format("action `Reword`: {}", text.error()));
    return ReplayAction::reword(std::move(*text));
  }
  return std::unexpected(invalid_type(value, "an action"));
}

Decoded<std::vector<ReplayStep>> as_steps(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence of steps"));
  std::vector<ReplayStep> steps;
  for (const auto& item : value) {
    // Taken before the step is appended, so the messages count steps from 0, as next_step does.
    const auto index = steps.size();
    if (!item.is_array()) return std::unexpected(fmt::format("step {}: {}", index, invalid_type(item, "a pair of commit id and action")));
    if (item.size() != 2) {
      return std::unexpected(
          fmt::format("step {}: invalid length {}, expected a pair of commit id and action", index, item.size()));
    }
    auto commit = as_string(item[0]);
    if (!commit) return std::unexpected(fmt::format("step {}: commit id: {}", index, commit.error()));
    auto action = as_action(item[1]);
    if (!action) return std::unexpected(fmt::format("step {}: {}", index, action.error()));
    steps.push_back(ReplayStep{std::move(*commit), std::move(*action)});
  }
  return steps;
}

// A required member: "missing field `x`", or the reader's complaint prefixed by the key.
template <typename T, typename Read>
Decoded<T> required(const Json& object, const char* key, Read read) {
  // A member that is present but null counts as found and goes to its reader, which refuses it by
  // type. Only an absent one is called missing.
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  auto value = read(*it);
  if (!value) return std::unexpected(fmt::format("field `{}`: {}", key, value.error()));
  return std::move(*value);
}

// An optional member: absent (or null, for the nullable ones) is none.
template <typename T, typename Read>
Decoded<std::optional<T>> optional(const Json& object, const char* key, Read read, bool nullable) {
  auto it = object.find(key);
  // With `nullable` false a null goes to the reader: "pending_tree": null is none, while
  // "step_applied": null is refused as no boolean.
  if (it == object.end() || (nullable && it->is_null())) return std::optional<T>();
  auto value = read(*it);
  if (!value) return std::unexpected(fmt::format("field `{}`: {}", key, value.error()));
  return std::optional<T>(std::move(*value));
}

Decoded<Json> parse_strict(std::string_view bytes) {
  auto value = read_json(bytes);
  if (value) return std::move(*value);
  // A repeated member is named as the other decoding errors name theirs, without a position.
  if (value.error().kind == JsonRefusal::duplicate_key) return std::unexpected(value.error().description);
  return std::unexpected("parse error: " + value.error().sentence);
}

}  // namespace

// Builds the whole document as nlohmann values. encode_replay_state falls back on it when the
// direct writer gives up, because this way yields a sentence saying what was wrong with the text.
ruvo::Result<std::string, std::string> encode_replay_state_with_library(const ReplayState& state) {
  Json steps = Json::array();
  for (const auto& step : state.steps) {
    // nlohmann reads a braced list of pairs that start with a string as an object, so this gives
    // {"Reword": "..."} and not a nested array. The parentheses in the other branch give a plain
    // string.
    Json action = step.action.kind == ReplayAction::Kind::Reword ? Json{{"Reword", step.action.message}}
                                                                 : Json(action_name(step.action.kind));
    steps.push_back(Json::array({step.commit, std::move(action)}));
  }
  Json record = Json::object();
  record["onto"] = state.onto;
  record["original_head"] = state.original_head;
  record["expected_head"] = state.expected_head;
  record["branch_ref"] = state.branch_ref;
  record["steps"] = std::move(steps);
  record["next_step"] = state.next_step;
  record["step_applied"] = state.step_applied;
  record["pending_tree"] = json_or_null(state.pending_tree);
  record["pending_parents"] = json_or_null(state.pending_parents);
  // dump throws on text that is not UTF-8, so the exception is turned into the error result here.
  try {
    return record.dump();
  } catch (const Json::exception& error) {
    std::string message = error.what();
    // Cuts the library's tag from the front: "[json.exception.type_error.316] invalid UTF-8 byte
    // ..." becomes "invalid UTF-8 byte ...".
    if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    return std::unexpected(std::move(message));
  }
}

namespace {

// The record written directly: a rebase saves it three times per step, and building the whole document as JSON
// values each time cost more than writing it. None when some text is not UTF-8.
std::optional<std::string> encode_directly(const ReplayState& state) {
  std::string out;
  // Only a reservation, so a low guess costs a reallocation and nothing else. A step with a
  // 40-digit id and "Squash" takes 54 characters with its comma, within the 64 allowed; three
  // steps without messages reserve 448.
  std::size_t estimate = 256 + 64 * state.steps.size();
  for (const auto& step : state.steps) estimate += step.action.message.size();
  out.reserve(estimate);
  out += '{';
  // Writes the name as it stands, without escaping, so it must be given names that need none.
  const auto key = [&](std::string_view name) {
    out += '"';
    out += name;
    out += "\":";
  };
  key("onto");
  // Giving up halfway is harmless, since the partial text is local to this function and goes with
  // it.
  if (!text::append_json_string(out, state.onto)) return std::nullopt;
  out += ',';
  key("original_head");
  if (!text::append_json_string(out, state.original_head)) return std::nullopt;
  out += ',';
  key("expected_head");
  if (!text::append_json_string(out, state.expected_head)) return std::nullopt;
  out += ',';
  key("branch_ref");
  if (!text::append_json_string(out, state.branch_ref)) return std::nullopt;
  out += ',';
  key("steps");
  out += '[';
  for (std::size_t i = 0; i < state.steps.size(); ++i) {
    const auto& step = state.steps[i];
    if (i > 0) out += ',';
    out += '[';
    if (!text::append_json_string(out, step.commit)) return std::nullopt;
    out += ',';
    // These two shapes must stay in step with as_action, which refuses a bare "Reword" and an
    // object under another key.
    if (step.action.kind == ReplayAction::Kind::Reword) {
      out += "{\"Reword\":";
      if (!text::append_json_string(out, step.action.message)) return std::nullopt;
      out += '}';
    } else {
      out += '"';
      out += action_name(step.action.kind);
      out += '"';
    }
    out += ']';
  }
  out += "],";
  key("next_step");
  fmt::format_to(std::back_inserter(out), "{}", state.next_step);
  out += ',';
  key("step_applied");
  out += state.step_applied ? "true" : "false";
  out += ',';
  key("pending_tree");
  if (state.pending_tree) {
    if (!text::append_json_string(out, *state.pending_tree)) return std::nullopt;
  } else {
    // Written out as null, which decode_replay_state reads back as none, just like an absent
    // member.
    out += "null";
  }
  out += ',';
  key("pending_parents");
  if (state.pending_parents) {
    out += '[';
    for (std::size_t i = 0; i < state.pending_parents->size(); ++i) {
      if (i > 0) out += ',';
      if (!text::append_json_string(out, (*state.pending_parents)[i])) return std::nullopt;
    }
    out += ']';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace

ruvo::Result<std::string, std::string> encode_replay_state(const ReplayState& state) {
  // Text that is not UTF-8 is encoded a second time from the start, for the sake of the library's
  // message.
  if (auto direct = encode_directly(state)) return std::move(*direct);
  return encode_replay_state_with_library(state);
}

// Checks the shape alone: names, types and the form of each step. Whether the ids parse and exist
// and whether next_step is in range is left to validate, which needs the repository. Members under
// other names are not looked at.
ruvo::Result<ReplayState, std::string> decode_replay_state(std::string_view bytes) {
  RUVO_ASSIGN_OR_RETURN(parsed, parse_strict(bytes));
  const Json& object = *parsed;
  if (!object.is_object()) return std::unexpected(invalid_type(object, "a rebase continuation record"));

  ReplayState state;
  auto text = [](const Json& v) { return as_string(v); };
  // The four plain strings are read through pointers into `state`, in this order, so a record
  // lacking several of them is reported for the first.
  for (auto [key, slot] : {std::pair{"onto", &state.onto}, std::pair{"original_head", &state.original_head},
                           std::pair{"expected_head", &state.expected_head}, std::pair{"branch_ref", &state.branch_ref}}) {
    RUVO_ASSIGN_OR_RETURN(value, required<std::string>(object, key, text));
    *slot = std::move(*value);
  }
  RUVO_ASSIGN_OR_RETURN(steps, required<std::vector<ReplayStep>>(object, "steps", as_steps));
  state.steps = std::move(*steps);
  RUVO_ASSIGN_OR_RETURN(next_step, required<std::uint64_t>(object, "next_step", as_u64));
  state.next_step = *next_step;

  RUVO_ASSIGN_OR_RETURN(applied, optional<bool>(
                                      object, "step_applied",
                                      [](const Json& v) -> Decoded<bool> {
                                        if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
                                        return v.get<bool>();
                                      },
                                      false));
  // A record without the member reads as no step applied.
  state.step_applied = applied->value_or(false);
  RUVO_ASSIGN_OR_RETURN(tree, optional<std::string>(object, "pending_tree", text, true));
  state.pending_tree = std::move(*tree);
  RUVO_ASSIGN_OR_RETURN(parents, optional<std::vector<std::string>>(object, "pending_parents", as_string_list, true));
  state.pending_parents = std::move(*parents);
  return state;
}

namespace {

// ---------------------------------------------------------------------------------------------------------------------
// Files

GitError os_failure(const char* sentence, int error_number) {
  // The sentence is chosen at run time and must hold one "{}" for the system's text. fmt cannot
  // check it while compiling, and a malformed one throws when the error is reported.
  return GitError::plain(fmt::format(fmt::runtime(sentence), text::os_error_text(error_number)));
}

// "Exists" follows symbolic links: a dangling link counts as absent.
bool file_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// 0 on success, else errno.
int remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
int rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A record is a few KiB; anything larger is not one of ours (and a sparse or endless file must not fill memory).
constexpr std::size_t kLargestRecord = std::size_t{1} << 20;

// Why a record could not be read: errno, or a sentence when something other than a record lies in its place.
struct ReadFailure {
  // Stays 0 when `refusal` is filled in. Callers rely on that: a comparison with ENOENT is false
  // for a refused file, and load_record tells the two kinds apart by whether `refusal` is empty.
  int error = 0;
  std::string refusal;
};

// The whole record. It is opened without blocking (a FIFO in its place would otherwise wait for a writer for ever)
// and read only when it is a regular file of at most kLargestRecord bytes.
ruvo::Result<std::string, ReadFailure> read_rebase_record(const std::filesystem::path& path) {
  auto fd = platform::open_file(path.native(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(ReadFailure{fd.error().value(), {}});
  struct stat info {};
  // Asked of the open descriptor and not of the path, so the file judged is the file read, even if
  // the name is given to another one meanwhile.
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(ReadFailure{errno, {}});
  // Opening a directory for reading succeeds, so it is caught here. It is reported as errno and
  // not as a refusal, which makes load_record fail outright, where a FIFO in the same place is an
  // unusable record that can be set aside.
  if (S_ISDIR(info.st_mode)) return std::unexpected(ReadFailure{EISDIR, {}});
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadFailure{0, fmt::format("{} is not a regular file", path.string())});
  const auto too_large = [&] {
    return ReadFailure{0, fmt::format("{} is larger than {} MiB", path.string(), kLargestRecord >> 20)};
  };
  if (static_cast<std::uint64_t>(info.st_size) > kLargestRecord) return std::unexpected(too_large());
  std::string bytes;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadFailure{errno, {}});
    if (n == 0) return bytes;
    // The size from fstat holds only for that moment, so the limit of 1048576 bytes is checked
    // again before each append and memory never holds more than that.
    if (bytes.size() + static_cast<std::size_t>(n) > kLargestRecord) return std::unexpected(too_large());  // grew
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Creates `path` exclusively, writes the bytes and flushes them to stable storage. errno on failure, with
// `created` telling whether the file is ours to remove.
int write_durably(const std::filesystem::path& path, std::string_view bytes, bool& created) {
  // Cleared before the open, so that a name already taken (O_EXCL fails with EEXIST) leaves it
  // false and the caller does not delete a file it did not make.
  created = false;
  auto fd = platform::open_file(path.native(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return fd.error().value();
  created = true;
  if (auto error = platform::write_all(fd->get(), bytes)) return error.value();
  int rc;
  do {
    // The callers rename this file into place next. Without the flush a power cut could leave the
    // final name on a file whose bytes never reached the disk.
    rc = ::fsync(fd->get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno;
  // Closing can still report a failed write on some file systems, so its result counts; it is 0 on
  // success.
  return fd->close().value();
}

// Serves only to make temporary names differ, together with the process id. A clock set before
// 1970 gives 0.
std::uint64_t nanoseconds_since_epoch() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// ---------------------------------------------------------------------------------------------------------------------
// Validation against the repository

GitResult<git_oid> parse_oid(const std::string& hex) {
  git_oid oid;
  // libgit2 fills a shortened id up with zeros instead of refusing it, so a short id can pass
  // here. In validate the lookup that follows turns it away unless an object has that very id.
  if (int rc = git_oid_fromstrn(&oid, hex.data(), hex.size()); rc < 0) return failure(rc);
  return oid;
}

GitResult<void> commit_exists(git_repository* repo, const git_oid& oid) {
  // Looking the id up as a commit refuses the id of a tree or blob too, not just one that is
  // absent.
  RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo, &oid));
  return {};
}

GitResult<void> tree_exists(git_repository* repo, const git_oid& oid) {
  RUVO_ASSIGN_OR_RETURN(tree, acquire(git_tree_lookup, repo, &oid));
  return {};
}

// Wraps a lower-level failure into one of the record's own sentences.
GitError wrapped(const char* sentence, const GitError& cause) {
  return GitError::plain(fmt::format(fmt::runtime(sentence), cause.display()));
}

bool valid_branch_ref(const std::string& name) {
  // A JSON string can carry a NUL, and c_str() would end the name there, so libgit2 would judge
  // only the part before it. HEAD, tags and remote branches fail on the prefix.
  if (!name.starts_with("refs/heads/") || name.find('\0') != std::string::npos) return false;
  int valid = 0;
  if (git_reference_name_is_valid(&valid, name.c_str()) < 0) {
    // The failure is answered as false, so libgit2's message is cleared lest a later error pick it
    // up.
    git_error_clear();
    return false;
  }
  return valid != 0;
}

// Decides whether a decoded record can be acted on. Comparisons within the record come first, then
// the lookups of the objects it names; the first failure ends it, and load_record makes that an
// unusable record. The branch is checked for its name only, not for being there.
GitResult<void> validate(git_repository* repo, const ReplayState& state) {
  constexpr const char* kStepIndex = "Invalid step index in Ruvo rebase continuation state";
  if (!valid_branch_ref(state.branch_ref)) {
    return std::unexpected(GitError::plain("Invalid branch reference in Ruvo rebase continuation state"));
  }
  // Equal to the number of steps is allowed and means all have run: with three steps, 0 to 3 pass.
  // settle_if_finished starts from that case.
  if (state.next_step > state.steps.size()) return std::unexpected(GitError::plain(kStepIndex));

  const bool has_tree = state.pending_tree.has_value();
  const bool has_parents = state.pending_parents.has_value();
  if (state.step_applied) {
    // An applied step is the one next_step points at, so it must exist: with three steps, 0 to 2
    // pass here and 3 does not. The pending tree and parents come together or not at all, as
    // record_pending_commit sets them.
    if (state.next_step >= state.steps.size() || has_tree != has_parents) {
      return std::unexpected(GitError::plain(kStepIndex));
    }
    if (has_tree) {
      auto tree = parse_oid(*state.pending_tree);
      if (!tree) return std::unexpected(wrapped("Invalid pending tree ID in Ruvo rebase state: {}", tree.error()));
      if (auto found = tree_exists(repo, *tree); !found) {
        return std::unexpected(wrapped("Missing pending tree in Ruvo rebase state: {}", found.error()));
      }
      // An empty list passes, as for a commit without parents.
      for (const auto& parent : *state.pending_parents) {
        auto oid = parse_oid(parent);
        if (!oid) return std::unexpected(wrapped("Invalid pending parent ID in Ruvo rebase state: {}", oid.error()));
        if (auto found = commit_exists(repo, *oid); !found) {
          return std::unexpected(wrapped("Missing pending parent commit in Ruvo rebase state: {}", found.error()));
        }
      }
    }
  } else if (has_tree || has_parents) {
    // Pending commit data belongs to an applied step; without one the record contradicts itself.
    return std::unexpected(GitError::plain(kStepIndex));
  }

  for (auto [label, hex] : {std::pair{"onto", &state.onto}, std::pair{"original HEAD", &state.original_head},
                            std::pair{"expected HEAD", &state.expected_head}}) {
    auto oid = parse_oid(*hex);
    if (!oid) {
      return std::unexpected(GitError::plain(
          fmt::format("Invalid {} object ID in Ruvo rebase continuation state: {}", label, oid.error().display())));
    }
    if (auto found = commit_exists(repo, *oid); !found) {
      return std::unexpected(GitError::plain(
          fmt::format("Missing {} commit in Ruvo rebase continuation state: {}", label, found.error().display())));
    }
  }

  // Steps that have already run are checked too, so one lost commit anywhere in the list makes the
  // record unusable.
  for (const auto& step : state.steps) {
    auto oid = parse_oid(step.commit);
    if (!oid) return std::unexpected(wrapped("Invalid replay commit ID in Ruvo rebase continuation state: {}", oid.error()));
    if (auto found = commit_exists(repo, *oid); !found) {
      return std::unexpected(wrapped("Missing replay commit in Ruvo rebase continuation state: {}", found.error()));
    }
  }

  // Squash and Fixup fold into the commit of the step before them, and the first step has none. An
  // empty list passes.
  if (!state.steps.empty() && state.steps.front().action.kind != ReplayAction::Kind::Pick &&
      state.steps.front().action.kind != ReplayAction::Kind::Reword) {
    return std::unexpected(GitError::plain("Invalid first replay action in Ruvo rebase continuation state"));
  }
  return {};
}

// A record whose steps have all run while the branch already names the rebased tip outlived its rebase: re-attach a
// HEAD left detached there and drop the record. True when the record was settled that way.
GitResult<bool> settle_if_finished(git_repository* repo, const ReplayState& state) {
  // With steps left, the record is live and neither the branch nor HEAD needs looking at.
  if (state.next_step != state.steps.size()) return false;

  // A branch that is gone is an error here. Recovery has ruled that out beforehand; a plain load
  // meets it only once all steps have run.
  RUVO_ASSIGN_OR_RETURN(found_branch, acquire(git_reference_lookup, repo, state.branch_ref.c_str()));
  const ReferencePtr branch = std::move(*found_branch);
  const git_oid* branch_tip = git_reference_target(branch.get());
  // A symbolic reference has no direct target, so there is no tip to compare.
  if (branch_tip == nullptr) return std::unexpected(GitError::plain("Cannot read rebased branch tip"));

  RUVO_ASSIGN_OR_RETURN(found_head, acquire(git_repository_head, repo));
  const ReferencePtr head = std::move(*found_head);

  RUVO_ASSIGN_OR_RETURN(expected, parse_oid(state.expected_head));  // validated already
  const git_oid* head_target = git_reference_target(head.get());
  const bool head_at_expected = head_target != nullptr && git_oid_equal(head_target, &*expected);
  // A detached HEAD resolves to the reference named "HEAD" itself.
  const bool detached = std::string_view(git_reference_name(head.get())) == "HEAD";
  const bool attached_to_branch = state.branch_ref == git_reference_name(head.get());

  // All three must hold. If the branch still names its old tip, the rebase stopped before moving
  // it and the record stays. The record also stays if HEAD is on another branch, even one at the
  // same commit.
  const bool finished = git_oid_equal(branch_tip, &*expected) && head_at_expected && (attached_to_branch || detached);
  if (!finished) return false;

  if (detached) {
    // Comes before the removal: if it fails, the record is still there and the next load tries
    // again. Branch and HEAD name the same commit, so no file in the work tree has to change.
    if (int rc = git_repository_set_head(repo, state.branch_ref.c_str()); rc < 0) return failure(rc);
  }
  (void)remove_replay_state(repo);  // the rebase is complete either way; a stale file is settled again next time
  return true;
}

}  // namespace

static std::filesystem::path lagging_worktree_path(git_repository* repo) {
  return std::filesystem::path(git_repository_path(repo)) / "ruvo-studio-rebase-worktree";
}

ReplayStatePaths replay_state_paths(git_repository* repo) {
  // In a linked work tree git_repository_path is that work tree's own git directory, so each work
  // tree keeps its own record. The three names share one directory, which lets the renames between
  // them replace a file in one step.
  const std::filesystem::path record = std::filesystem::path(git_repository_path(repo)) / kRecordName;
  ReplayStatePaths paths{record, record, record};
  paths.backup.replace_extension("backup");
  const auto seam = current_seam();
  // Without a seam the name holds the process id and the time, so each call gives another one. A
  // save must therefore take its paths once and use them throughout.
  paths.temp.replace_extension(seam.temp_extension ? seam.temp_extension()
                                                   : fmt::format("tmp-{}-{}", ::getpid(), nanoseconds_since_epoch()));
  return paths;
}

ScopedRecordFileSeam::ScopedRecordFileSeam(RecordFileSeam seam) {
  std::lock_guard lock(seam_mutex);
  installed_seam = std::move(seam);
}

ScopedRecordFileSeam::~ScopedRecordFileSeam() {
  std::lock_guard lock(seam_mutex);
  // Goes back to no seam at all, not to the one installed before, so these scopes are not to be
  // nested.
  installed_seam = RecordFileSeam{};
}

// Leaves a complete record to load wherever it is cut short, once a first one exists. Up to
// OldBackupCleared the old record is still in place; at RecordPreserved it is the backup, which
// load_record renames back; from RecordInstalled on the new one is found first and a leftover
// backup is not read. A leftover temporary file is never read.
GitResult<void> save_replay_state(git_repository* repo, const ReplayState& state, const SaveStepHook& hook) {
  if (const auto seam = current_seam(); seam.on_save) seam.on_save(state);
  const auto paths = replay_state_paths(repo);
  // An empty hook never stops a save. One that answers false ends it with the files as they are at
  // that point, as a crash there would leave them.
  auto interrupted = [&](SaveStep step) { return hook && !hook(step); };
  const GitError stopped = GitError::plain("Saving rebase state was interrupted");

  // Encoding comes before any file is touched, so a state that cannot be written leaves the old
  // record as it was.
  auto bytes = encode_replay_state(state);
  if (!bytes) return std::unexpected(GitError::plain(fmt::format("Cannot encode rebase state: {}", bytes.error())));

  bool created = false;
  if (int error = write_durably(paths.temp, *bytes, created); error != 0) {
    // Only a file this save created is removed: a clash must not delete another writer's file.
    if (created) (void)remove_file(paths.temp);
    return std::unexpected(os_failure("Cannot durably save rebase state: {}", error));
  }
  if (interrupted(SaveStep::TempWritten)) return std::unexpected(stopped);

  // Drops what an earlier save left behind, so that the backup put back further down can only be
  // the record this save moved aside.
  if (file_exists(paths.backup)) {
    if (int error = remove_file(paths.backup); error != 0) {
      return std::unexpected(os_failure("Cannot clear old rebase-state backup: {}", error));
    }
  }
  if (interrupted(SaveStep::OldBackupCleared)) return std::unexpected(stopped);

  if (file_exists(paths.record)) {
    if (int error = rename_file(paths.record, paths.backup); error != 0) {
      return std::unexpected(os_failure("Cannot preserve old rebase state: {}", error));
    }
  }
  if (interrupted(SaveStep::RecordPreserved)) return std::unexpected(stopped);

  if (int error = rename_file(paths.temp, paths.record); error != 0) {
    // The old record goes back under its own name, so a failed install leaves the rebase where the
    // last save had it.
    if (file_exists(paths.backup)) (void)rename_file(paths.backup, paths.record);
    return std::unexpected(os_failure("Cannot install rebase state: {}", error));
  }
  // A rename is durable only once its directory is flushed too; best effort, the record itself is already safe.
  platform::sync_directory(paths.record.parent_path().native());
  if (interrupted(SaveStep::RecordInstalled)) return std::unexpected(stopped);

  // Last on purpose: until the new record is in place, the backup is the only one under a name
  // that load_record reads. An error here is reported although the new record is already
  // installed.
  if (file_exists(paths.backup)) {
    if (int error = remove_file(paths.backup); error != 0) {
      return std::unexpected(os_failure("Cannot remove old rebase-state backup: {}", error));
    }
  }
  return {};
}

namespace {

// A record that was read but is of no use, or the record; errors are failures to read or to settle it.
struct LoadedRecord {
  // At most one of the two is set. Neither means that no rebase is waiting: there was no record,
  // or it was settled.
  std::optional<ReplayState> state;
  std::optional<GitError> unusable;
};

// `require_branch` makes a deleted branch an unusable record, which recovery asks for. A plain
// load passes false and leaves the branch unchecked while steps remain.
GitResult<LoadedRecord> load_record(git_repository* repo, bool require_branch) {
  const auto paths = replay_state_paths(repo);
  auto bytes = read_rebase_record(paths.record);
  if (!bytes && !bytes.error().refusal.empty()) {
    // Not a record at all: unusable, so recovery can set it aside.
    return LoadedRecord{std::nullopt, GitError::plain(fmt::format("Cannot read Ruvo rebase continuation state: {}",
                                                                  bytes.error().refusal))};
  }
  if (!bytes) {
    // Only a missing record leads to the backup. After another failure, such as a denied
    // permission, the record may well be there, and the rename below would overwrite it.
    if (bytes.error().error != ENOENT) {
      return std::unexpected(os_failure("Cannot read Ruvo rebase continuation state: {}", bytes.error().error));
    }
    // No record: a save may have been cut short after moving the old record aside.
    bytes = read_rebase_record(paths.backup);
    // Any failure to read the backup, its absence included, is answered as no record.
    if (!bytes) return LoadedRecord{};
    // Done before decoding, so that even a backup that proves unusable lies under the record's
    // name, where set_aside_replay_state looks for it.
    if (int error = rename_file(paths.backup, paths.record); error != 0) {
      return std::unexpected(os_failure("Cannot restore Ruvo rebase continuation state: {}", error));
    }
  }

  auto state = decode_replay_state(*bytes);
  if (!state) {
    return LoadedRecord{std::nullopt, GitError::plain(fmt::format("Cannot decode Ruvo rebase continuation state at {}: {}",
                                                                  paths.record.string(), state.error()))};
  }
  // Must come before settling, which takes the branch name and the expected HEAD from the record
  // as valid.
  if (auto valid = validate(repo, *state); !valid) return LoadedRecord{std::nullopt, valid.error()};
  if (require_branch) {
    RUVO_ASSIGN_OR_RETURN(branch, acquire_unless(GIT_ENOTFOUND, git_reference_lookup, repo, state->branch_ref.c_str()));
    if (!*branch) {
      return LoadedRecord{std::nullopt, GitError::plain(fmt::format("The rebased branch {} no longer exists",
                                                                    state->branch_ref))};
    }
  }

  RUVO_ASSIGN_OR_RETURN(settled, settle_if_finished(repo, *state));
  if (*settled) return LoadedRecord{};
  return LoadedRecord{std::move(*state), std::nullopt};
}

// `path` moved to "<path>.broken-<seconds>", or with "-2", "-3" ... added when that name is taken. The new name, or
// errno.
ruvo::Result<std::filesystem::path, int> move_aside(const std::filesystem::path& path, std::int64_t seconds) {
  // The names run from ".broken-1700000000" over ".broken-1700000000-2" to "-999"; when all are
  // taken, the answer is EEXIST.
  for (int attempt = 1; attempt < 1000; ++attempt) {
    std::filesystem::path target = path;
    target += fmt::format(".broken-{}", seconds);
    if (attempt > 1) target += fmt::format("-{}", attempt);
    // RENAME_NOREPLACE tests for the name and takes it in one step, so a record set aside earlier
    // is never overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    // Only a taken name is worth another try. A missing source, for one, ends the search at once
    // with ENOENT.
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

}  // namespace

GitResult<std::optional<ReplayState>> load_replay_state(git_repository* repo) {
  RUVO_ASSIGN_OR_RETURN(loaded, load_record(repo, false));
  // Callers here want to go on with the rebase or be refused, so an unusable record becomes an
  // error for them.
  if (loaded->unusable) return std::unexpected(std::move(*loaded->unusable));
  return std::move(loaded->state);
}

GitResult<ReplayStateForRecovery> load_replay_state_for_recovery(git_repository* repo) {
  RUVO_ASSIGN_OR_RETURN(loaded, load_record(repo, true));
  ReplayStateForRecovery out;
  out.state = std::move(loaded->state);
  // Handed over as text in a successful answer, so the caller can tell a record to be set aside
  // from a failure to read one.
  if (loaded->unusable) out.unusable = loaded->unusable->display();
  return out;
}

GitResult<std::string> set_aside_replay_state(git_repository* repo) {
  const auto paths = replay_state_paths(repo);
  // Taken once for both moves, so that the record and its backup normally get the same number in
  // their new names.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // The record goes first; when there is none, this fails and the backup is left alone.
  auto record = move_aside(paths.record, seconds);
  if (!record) return std::unexpected(os_failure("Cannot set aside Ruvo rebase continuation state: {}", record.error()));
  // The backup has to go as well: with the record gone, the next load would rename it back and
  // bring the same rebase up again.
  if (file_exists(paths.backup)) {
    if (auto backup = move_aside(paths.backup, seconds); !backup) {
      return std::unexpected(os_failure("Cannot set aside Ruvo rebase continuation backup: {}", backup.error()));
    }
  }
  // Nothing will continue this rebase, so nothing needs to know what its files lagged behind.
  remove_file(lagging_worktree_path(repo));
  platform::sync_directory(paths.record.parent_path().native());
  return record->filename().string();
}

GitResult<void> remove_replay_state(git_repository* repo) {
  // Lets a test have the removal fail with a chosen errno before any file is touched; 0 lets it go
  // on.
  if (const auto seam = current_seam(); seam.remove_error) {
    if (int error = seam.remove_error(); error != 0) {
      return std::unexpected(os_failure("Cannot remove rebase continuation state: {}", error));
    }
  }
  const auto paths = replay_state_paths(repo);
  // Files that are not there count as removed, so the call can be repeated. A leftover backup
  // would come back as the record at the next load, so it goes too. The first real failure stops
  // the loop and leaves the remaining files.
  for (const auto& path : {paths.record, paths.backup, lagging_worktree_path(repo)}) {
    if (int error = remove_file(path); error != 0 && error != ENOENT) {
      return std::unexpected(os_failure("Cannot remove rebase continuation state: {}", error));
    }
  }
  return {};
}

// Needs no backup, unlike the record: the rename replaces an old marker in one step, so a reader
// finds the old id or the new one, whole.
GitResult<void> save_lagging_worktree(git_repository* repo, const git_oid& tree) {
  const auto path = lagging_worktree_path(repo);
  auto temp = path;
  temp.replace_extension(fmt::format("tmp-{}-{}", ::getpid(), nanoseconds_since_epoch()));
  bool created = false;
  // The bare hex digits without a line end, the exact length load_lagging_worktree insists on.
  if (int error = write_durably(temp, oid_hex(tree), created); error != 0) {
    if (created) remove_file(temp);
    return std::unexpected(os_failure("Cannot durably save the rebase's work-tree marker: {}", error));
  }
  if (int error = rename_file(temp, path); error != 0) {
    remove_file(temp);
    return std::unexpected(os_failure("Cannot durably save the rebase's work-tree marker: {}", error));
  }
  platform::sync_directory(path.parent_path().native());
  return {};
}

// Gives three answers: none when there is no marker, a LaggingWorktree with its tree when the
// marker reads well, and a default one when a marker is there but its tree cannot be told. The
// last keeps a damaged marker from passing for a missing one.
GitResult<std::optional<LaggingWorktree>> load_lagging_worktree(git_repository* repo) {
  auto bytes = read_rebase_record(lagging_worktree_path(repo));
  if (!bytes) {
    // A refused file carries the error number 0, so a FIFO or an oversized file goes on to the
    // default answer below.
    if (bytes.error().error == ENOENT) return std::optional<LaggingWorktree>();
    return std::optional<LaggingWorktree>(LaggingWorktree{});
  }
  git_oid tree;
  // The length is tested first because libgit2 would fill up a shorter id with zeros. A marker of
  // 41 bytes, such as an id with a line end, is not taken either.
  if (bytes->size() != GIT_OID_HEXSZ || git_oid_fromstrn(&tree, bytes->data(), bytes->size()) < 0) {
    git_error_clear();
    return std::optional<LaggingWorktree>(LaggingWorktree{});
  }
  return std::optional<LaggingWorktree>(LaggingWorktree{tree});
}

GitResult<void> remove_lagging_worktree(git_repository* repo) {
  // A marker that is already gone is the wanted outcome, not an error.
  if (int error = remove_file(lagging_worktree_path(repo)); error != 0 && error != ENOENT) {
    return std::unexpected(os_failure("Cannot remove the rebase's work-tree marker: {}", error));
  }
  return {};
}

// `state` should have step_applied set already: validate refuses pending data without it, so the
// record saved here would be unusable at the next load. The two fields stay set in `state` even
// when the save fails.
GitResult<void> record_pending_commit(git_repository* repo, ReplayState& state, const git_oid& tree,
                                      const std::vector<std::string>& parents) {
  state.pending_tree = oid_hex(tree);
  state.pending_parents = parents;
  return save_replay_state(repo, state);
}

}  // namespace ruvo::git
