#include "commands/diff_record_args.hpp"
#include "base/result.hpp"

#include <optional>

#include <fmt/core.h>

namespace ruvo::commands {
namespace {

// Reads the members of one record in declared order. A member of the wrong type is reported at once; a missing
// required member only after every present one was checked, like the page's other argument records.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  template <typename T>
  void required(const char* key, T& into) {
    if (error_) return;
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (!missing_) missing_ = key;
      return;
    }
    assign(ArgReader<T>::read(*it), into);
  }

  // Absent keeps the default; present must have the member's type (null included).
  template <typename T>
  void defaulted(const char* key, T& into) {
    if (error_) return;
    auto it = object_.find(key);
    if (it == object_.end()) return;
    assign(ArgReader<T>::read(*it), into);
  }

  ruvo::Result<void, std::string> finish() const {
    if (error_) return std::unexpected(*error_);
    if (missing_) return std::unexpected(fmt::format("missing field `{}`", missing_));
    return {};
  }

 private:
  template <typename T>
  void assign(ruvo::Result<T, std::string>&& read, T& into) {
    if (read) {
      into = std::move(*read);
    } else {
      error_ = std::move(read.error());
    }
  }

  const Json& object_;
  const char* missing_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace

ruvo::Result<git::DiffLine, std::string> read_diff_line(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct DiffLine"));
  git::DiffLine line;
  FieldReader fields(value);
  fields.required("line_type", line.line_type);
  fields.required("content", line.content);
  fields.defaulted("old_line_number", line.old_line_number);
  fields.defaulted("new_line_number", line.new_line_number);
  fields.defaulted("staged", line.staged);
  RUVO_RETURN_IF_ERROR(fields.finish());
  return line;
}

ruvo::Result<git::DiffHunk, std::string> read_diff_hunk(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct DiffHunk"));
  git::DiffHunk hunk;
  FieldReader fields(value);
  git::for_each_hunk_field(hunk, [&fields](const char* key, auto& member, bool required) {
    if (required) {
      fields.required(key, member);
    } else {
      fields.defaulted(key, member);
    }
  });
  RUVO_RETURN_IF_ERROR(fields.finish());
  return hunk;
}

}  // namespace ruvo::commands
