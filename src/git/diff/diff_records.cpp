#include "git/diff/diff_records.hpp"

#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "base/text.hpp"

namespace ruvo::git {

std::string hunk_header(std::uint32_t old_start, std::uint32_t old_lines, std::uint32_t new_start,
                        std::uint32_t new_lines) {
  return fmt::format("@@ -{},{} +{},{} @@", old_start, old_lines, new_start, new_lines);
}

namespace {


// A diff answer holds about one JSON object per changed line, so the writers build each object's field list at its
// final size in one step (an object filled key by key grows its list four times) and, when the records are given
// up, move their texts instead of copying them (the record parameter is a const or an rvalue reference).
template <typename Text>
Json text_value(Text&& text) {
  return Json(std::forward<Text>(text));
}

template <typename Line>
Json line_json(Line&& line) {
  Json::object_t out;
  out.reserve(5);
  out.emplace_back("line_type", text_value(std::forward<Line>(line).line_type));
  out.emplace_back("content", text_value(std::forward<Line>(line).content));
  out.emplace_back("old_line_number", json_or_null(line.old_line_number));
  out.emplace_back("new_line_number", json_or_null(line.new_line_number));
  out.emplace_back("staged", line.staged);
  return Json(std::move(out));
}

template <typename Hunk>
Json hunk_json(Hunk&& hunk) {
  constexpr bool given_up = std::is_rvalue_reference_v<Hunk&&>;
  Json::object_t out;
  out.reserve(9);
  for_each_hunk_field(hunk, [&out](const char* key, auto& member, bool) {
    using Member = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<Member, std::vector<DiffLine>>) {
      Json::array_t lines;
      lines.reserve(member.size());
      for (auto& line : member) {
        if constexpr (given_up) {
          lines.push_back(line_json(std::move(line)));
        } else {
          lines.push_back(line_json(line));
        }
      }
      out.emplace_back(key, Json(std::move(lines)));
    } else if constexpr (std::is_same_v<Member, std::string> && given_up) {
      out.emplace_back(key, text_value(std::move(member)));
    } else {
      out.emplace_back(key, member);
    }
  });
  return Json(std::move(out));
}

template <typename File>
Json file_json(File&& file) {
  Json::array_t hunks;
  hunks.reserve(file.hunks.size());
  for (auto& hunk : file.hunks) {
    if constexpr (std::is_rvalue_reference_v<File&&>) {
      hunks.push_back(hunk_json(std::move(hunk)));
    } else {
      hunks.push_back(hunk_json(hunk));
    }
  }
  Json::object_t out;
  out.reserve(8);
  out.emplace_back("path", text_value(std::forward<File>(file).path));
  out.emplace_back("old_path", file.old_path ? text_value(*std::forward<File>(file).old_path) : Json(nullptr));
  out.emplace_back("status", text_value(std::forward<File>(file).status));
  out.emplace_back("hunks", Json(std::move(hunks)));
  out.emplace_back("is_binary", file.is_binary);
  out.emplace_back("additions", file.additions);
  out.emplace_back("deletions", file.deletions);
  out.emplace_back("preview_truncated", file.preview_truncated);
  return Json(std::move(out));
}

}  // namespace

Json to_json(const DiffLine& line) { return line_json(line); }
Json to_json(const DiffHunk& hunk) { return hunk_json(hunk); }
Json to_json(const DiffFile& file) { return file_json(file); }

Json to_json(const std::vector<DiffFile>& files) {
  Json::array_t out;
  out.reserve(files.size());
  for (const auto& file : files) out.push_back(file_json(file));
  return Json(std::move(out));
}

Json to_json(std::vector<DiffFile>&& files) {
  Json::array_t out;
  out.reserve(files.size());
  for (auto& file : files) {
    out.push_back(file_json(std::move(file)));
    // What was not moved (the hunk and line lists) goes now rather than with the whole list.
    file = DiffFile();
  }
  files.clear();
  return Json(std::move(out));
}

namespace {

// Appends a literal with its length known at compile time (`+=` measures it on every call).
template <std::size_t N>
void put(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

// A JSON string as the writer of the JSON library gives it for valid UTF-8 (no ASCII escapes): quote, backslash and
// the short control escapes, other control characters as \u00xx, everything else as it is. Text that is not valid
// UTF-8 (never met in diffs: paths and lines are checked) goes through the library so its replacements are the same.
void append_string(std::string& out, std::string_view text) {
  // Text that is not UTF-8 is written as the JSON value writes it, with U+FFFD for the bad bytes.
  if (!text::append_json_string(out, text)) {
    out += page_json_text(Json(std::string(text)));
  }
}

void append_number(std::string& out, std::uint32_t value) {
  char digits[10];
  std::size_t start = sizeof digits;
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(digits + start, sizeof digits - start);
}

void append_optional_number(std::string& out, const std::optional<std::uint32_t>& value) {
  if (value) {
    append_number(out, *value);
  } else {
    put(out, "null");
  }
}

void append_bool(std::string& out, bool value) {
  if (value) {
    put(out, "true");
  } else {
    put(out, "false");
  }
}

void append_line(std::string& out, const DiffLine& line) {
  put(out, "{\"line_type\":");
  // The collector's three words need no escape: written as they are, once per line of every diff.
  if (line.line_type == "context" || line.line_type == "add" || line.line_type == "del") {
    out += '"';
    out += line.line_type;
    out += '"';
  } else {
    append_string(out, line.line_type);
  }
  put(out, ",\"content\":");
  append_string(out, line.content);
  put(out, ",\"old_line_number\":");
  append_optional_number(out, line.old_line_number);
  put(out, ",\"new_line_number\":");
  append_optional_number(out, line.new_line_number);
  put(out, ",\"staged\":");
  append_bool(out, line.staged);
  out += '}';
}

void append_hunk(std::string& out, const DiffHunk& hunk) {
  char before = '{';
  for_each_hunk_field(hunk, [&](const char* key, const auto& member, bool) {
    out += before;
    before = ',';
    out += '"';
    out += key;
    put(out, "\":");
    using Member = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<Member, std::vector<DiffLine>>) {
      out += '[';
      for (std::size_t i = 0; i < member.size(); ++i) {
        if (i > 0) out += ',';
        append_line(out, member[i]);
      }
      out += ']';
    } else if constexpr (std::is_same_v<Member, std::string>) {
      append_string(out, member);
    } else if constexpr (std::is_same_v<Member, bool>) {
      append_bool(out, member);
    } else {
      append_number(out, member);
    }
  });
  out += '}';
}

void append_file(std::string& out, const DiffFile& file) {
  put(out, "{\"path\":");
  append_string(out, file.path);
  put(out, ",\"old_path\":");
  if (file.old_path) {
    append_string(out, *file.old_path);
  } else {
    put(out, "null");
  }
  put(out, ",\"status\":");
  append_string(out, file.status);
  put(out, ",\"hunks\":[");
  for (std::size_t i = 0; i < file.hunks.size(); ++i) {
    if (i > 0) out += ',';
    append_hunk(out, file.hunks[i]);
  }
  put(out, "],\"is_binary\":");
  append_bool(out, file.is_binary);
  put(out, ",\"additions\":");
  append_number(out, file.additions);
  put(out, ",\"deletions\":");
  append_number(out, file.deletions);
  put(out, ",\"preview_truncated\":");
  append_bool(out, file.preview_truncated);
  out += '}';
}

}  // namespace

void append_json_text(std::string& out, const DiffFile& file) { append_file(out, file); }

void append_json_text(std::string& out, const std::vector<DiffFile>& files) {
  out += '[';
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ',';
    append_file(out, files[i]);
  }
  out += ']';
}

}  // namespace ruvo::git
