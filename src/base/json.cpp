#include "base/json.hpp"
#include "base/result.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "base/text.hpp"

namespace ruvo {

void append_page_json_text(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                           Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

std::string page_json_text(const Json& value) {
  std::string text;
  append_page_json_text(text, value);
  return text;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string {}", page_json_text(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

namespace {

// How far the parser has read, kept by the iterator it reads through: nlohmann's SAX events carry no position.
struct ReadProgress {
  const char* begin = nullptr;
  std::size_t read = 0;       // bytes handed to the parser
  bool reached_end = false;   // the parser asked for a byte past the last one
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, ReadProgress* progress) : at_(at), progress_(progress) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    progress_->read = static_cast<std::size_t>(at_ - progress_->begin);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // The parser compares with the end only before it takes a byte, so an equal answer means it asked past the end.
  bool operator==(const CountingIterator& other) const {
    const bool same = at_ == other.at_;
    if (same) progress_->reached_end = true;
    return same;
  }

 private:
  const char* at_;
  ReadProgress* progress_;
};

// "{description} at line {} column {}" for reading that stopped at byte `stop`: the column is the byte's own, counted
// from 1, or the last byte's of the line when reading stopped at a line end or at the end of the text.
std::string at_position(std::string_view text, std::string_view description, std::size_t stop) {
  std::size_t line = 1;
  std::size_t column = 0;
  const std::size_t end = std::min(stop, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (stop < text.size() && text[stop] != '\n') ++column;
  return fmt::format("{} at line {} column {}", description, line, column);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The names of the objects being read, to tell a repeated one: a few members are compared one by one, and an object
// with more gets an index, so no object costs more than a hash per name. The names' storage is kept from object to
// object (and from one read of a short text to the next of the same reader), so a small object allocates nothing.
class MemberNames {
 public:
  void open() { objects_.push_back({count_, {}}); }
  void close() {
    count_ = objects_.back().first;
    objects_.pop_back();
  }
  // Records the name in the innermost object; false when that object named it before.
  bool add(const std::string& name) {
    Object& object = objects_.back();
    if (object.index) {
      if (object.index->contains(name)) return false;
    } else {
      for (std::size_t i = object.first; i < count_; ++i) {
        if (names_[i] == name) return false;
      }
    }
    if (count_ == names_.size()) names_.emplace_back();
    names_[count_].assign(name);
    if (object.index) {
      object.index->insert(names_[count_]);
    } else if (count_ - object.first + 1 > kCompareOneByOne) {
      object.index = std::make_unique<std::unordered_set<std::string>>(names_.begin() + object.first,
                                                                         names_.begin() + count_ + 1);
    }
    ++count_;
    return true;
  }

 private:
  static constexpr std::size_t kCompareOneByOne = 16;
  struct Object {
    std::size_t first;  // the object's first name in names_
    std::unique_ptr<std::unordered_set<std::string>> index;
  };
  std::vector<std::string> names_;  // the names of every open object, outermost first; only count_ are in use
  std::size_t count_ = 0;
  std::vector<Object> objects_;
};

// Hands the parser's events on to a handler, refusing too deep nesting and repeated members as they arrive, and
// turns the parser's own failures into the reader's descriptions and positions.
class CheckedReader {
 public:
  CheckedReader(std::string_view text, const JsonReadOptions& options, ReadProgress& progress, JsonEvents& events)
      : text_(text), options_(options), progress_(progress), events_(events) {}

  bool null() {
    scalar(false);
    events_.null();
    return true;
  }
  bool boolean(bool value) {
    scalar(false);
    events_.boolean(value);
    return true;
  }
  bool number_integer(Json::number_integer_t value) {
    scalar(true);
    events_.number_integer(value);
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    scalar(true);
    events_.number_unsigned(value);
    return true;
  }
  bool number_float(Json::number_float_t value, const std::string&) {
    scalar(true);
    events_.number_float(value);
    return true;
  }
  bool string(std::string& value) {
    scalar(false);
    events_.string(value);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (!open()) return false;
    names_.open();
    events_.start_object();
    return true;
  }
  bool start_array(std::size_t) {
    if (!open()) return false;
    events_.start_array();
    return true;
  }
  bool end_object() {
    names_.close();
    close();
    events_.end_object();
    return true;
  }
  bool end_array() {
    close();
    events_.end_array();
    return true;
  }

  bool key(std::string& name) {
    last_event_ = Event::key;
    last_was_number_ = false;
    after_last_ = progress_.read;
    const bool repeated = !names_.add(name);
    if (repeated && options_.refuse_duplicate_keys) {
      repeated_key_ = name;
      // Reading stopped on the name's closing quotation mark.
      return refuse(JsonRefusal::duplicate_key, fmt::format("duplicate field `{}`", name), progress_.read - 1);
    }
    events_.key(name, repeated);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    describe_parser_failure(error.what());
    return false;
  }

  // After the parser reported success: a NUL byte ends its input early, which is no end of the text.
  bool check_whole_text_read() {
    if (progress_.reached_end) return true;
    return refuse(JsonRefusal::malformed, "trailing characters", token_start(false));
  }

  const std::optional<JsonReadError>& error() const { return error_; }

 private:
  enum class Event { none, open, key, value };

  void scalar(bool is_number) {
    last_was_number_ = is_number;
    last_event_ = Event::value;
    after_last_ = token_end();
  }

  bool open() {
    // The bracket is the last byte read.
    if (depth_ + 1 > options_.max_depth) {
      return refuse(JsonRefusal::too_deep, "recursion limit exceeded", progress_.read - 1);
    }
    ++depth_;
    last_event_ = Event::open;
    last_was_number_ = false;
    after_last_ = progress_.read;
    return true;
  }

  void close() {
    --depth_;
    last_event_ = Event::value;
    last_was_number_ = false;
    after_last_ = progress_.read;
  }

  // Where the last token ended: a number is only known to end once the byte after it was read.
  std::size_t token_end() const {
    return last_was_number_ && !progress_.reached_end ? progress_.read - 1 : progress_.read;
  }

  std::size_t skip_blanks(std::size_t at) const {
    while (at < text_.size() && is_blank(text_[at])) ++at;
    return at;
  }

  // Where the token the parser stumbled on begins: after the last token, its white space and, where one was due, the
  // separator that followed it.
  std::size_t token_start(bool past_separator) const {
    std::size_t at = skip_blanks(after_last_);
    if (past_separator && at < text_.size()) {
      const char due = last_event_ == Event::key ? ':' : ',';
      if ((last_event_ == Event::key || last_event_ == Event::value) && text_[at] == due) at = skip_blanks(at + 1);
    }
    return at;
  }

  bool refuse(JsonRefusal kind, std::string description, std::size_t stop) {
    JsonReadError error;
    error.kind = kind;
    error.sentence = at_position(text_, description, stop);
    error.description = std::move(description);
    error.key = repeated_key_;
    error_ = std::move(error);
    return false;
  }

  // The parser's message reads "... syntax error while parsing {context} - {detail}", where the detail is the
  // scanner's own complaint about a token ("invalid string: ...", "invalid number; ...", "invalid literal") or
  // "unexpected {token}" for a whole token in the wrong place.
  void describe_parser_failure(std::string_view what) {
    // A number too large for a double is found after the scanner, with the byte after it read.
    if (what.find("number overflow") != std::string_view::npos) {
      const std::size_t after = progress_.reached_end ? progress_.read : progress_.read - 1;
      return void(refuse(JsonRefusal::malformed, "number out of range", after));
    }
    constexpr std::string_view kLead = "syntax error while parsing ";
    std::string_view context;
    std::string_view detail = what;
    if (const auto lead = what.find(kLead); lead != std::string_view::npos) {
      const std::string_view rest = what.substr(lead + kLead.size());
      const auto dash = rest.find(" - ");
      context = rest.substr(0, dash);
      detail = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 3);
    }
    const bool trailing = detail.find("; expected end of input") != std::string_view::npos;
    const bool scanner_failed = detail.starts_with("invalid ");
    const bool at_end = detail.starts_with("unexpected end of input") && progress_.reached_end;
    const std::size_t end = text_.size();
    const std::size_t last_read = progress_.read == 0 ? 0 : progress_.read - 1;

    if (trailing) {
      const std::size_t start = token_start(false);
      return void(refuse(JsonRefusal::malformed, follows_a_number(start) ? "invalid number" : "trailing characters",
                         start));
    }
    if (context == "value") {
      if (at_end) return void(refuse(JsonRefusal::malformed, "EOF while parsing a value", end));
      const std::size_t start = token_start(true);
      if (follows_a_number(start)) return void(refuse(JsonRefusal::malformed, "invalid number", start));
      const char first = start < end ? text_[start] : '\0';
      if (!scanner_failed) return void(refuse(JsonRefusal::malformed, "expected value", start));
      if (first == '"') return describe_string_failure(detail, last_read);
      if (first == '-' || (first >= '0' && first <= '9')) {
        if (progress_.reached_end) return void(refuse(JsonRefusal::malformed, "EOF while parsing a value", end));
        return void(refuse(JsonRefusal::malformed, "invalid number", last_read));
      }
      if (first == 't' || first == 'f' || first == 'n') {
        if (progress_.reached_end) return void(refuse(JsonRefusal::malformed, "EOF while parsing a value", end));
        return void(refuse(JsonRefusal::malformed, "expected ident", last_read));
      }
      return void(refuse(JsonRefusal::malformed, "expected value", start));
    }
    if (context == "object key") {
      if (at_end) return void(refuse(JsonRefusal::malformed, "EOF while parsing an object", end));
      const std::size_t start = token_start(true);
      if (scanner_failed && start < end && text_[start] == '"') return describe_string_failure(detail, last_read);
      return void(refuse(JsonRefusal::malformed, "key must be a string", start));
    }
    const bool in_array = context == "array";
    if (at_end) {
      return void(refuse(JsonRefusal::malformed, in_array ? "EOF while parsing a list" : "EOF while parsing an object",
                         end));
    }
    const std::size_t start = token_start(false);
    if (follows_a_number(start)) return void(refuse(JsonRefusal::malformed, "invalid number", start));
    const char* expected = context == "object separator" ? "expected `:`"
                           : in_array                    ? "expected `,` or `]`"
                                                         : "expected `,` or `}`";
    refuse(JsonRefusal::malformed, expected, start);
  }

  // A digit right after a number ("01") belongs to it: a leading zero is not allowed.
  bool follows_a_number(std::size_t start) const {
    return last_was_number_ && last_event_ == Event::value && start == after_last_ && start < text_.size() &&
           text_[start] >= '0' && text_[start] <= '9';
  }

  void describe_string_failure(std::string_view detail, std::size_t last_read) {
    const std::size_t end = text_.size();
    const bool eof = progress_.reached_end;
    if (detail.starts_with("invalid string: control character")) {
      refuse(JsonRefusal::malformed, "control character (\\u0000-\\u001F) found while parsing a string", last_read);
    } else if (detail.starts_with("invalid string: missing closing quote")) {
      refuse(JsonRefusal::malformed, "EOF while parsing a string", end);
    } else if (detail.starts_with("invalid string: forbidden character after backslash") ||
               detail.starts_with("invalid string: '\\u' must be followed by 4 hex digits")) {
      if (eof) return void(refuse(JsonRefusal::malformed, "EOF while parsing a string", end));
      refuse(JsonRefusal::malformed, "invalid escape", last_read);
    } else if (detail.starts_with("invalid string: surrogate U+DC00..U+DFFF must follow")) {
      // Reading stopped just after the escape.
      refuse(JsonRefusal::malformed, "lone leading surrogate in hex escape", progress_.read);
    } else if (detail.starts_with("invalid string: surrogate U+D800..U+DBFF must be followed")) {
      describe_unpaired_surrogate();
    } else if (detail.starts_with("invalid string: ill-formed UTF-8 byte")) {
      // Reading stopped at the first byte of the sequence that is not UTF-8.
      std::size_t start = progress_.read;
      std::size_t offset = 0;
      text::for_each_code_point(text_.substr(0, progress_.read), [&](std::int32_t point, std::string_view bytes) {
        if (point < 0 && start == progress_.read) start = offset;
        offset += bytes.size();
      });
      refuse(JsonRefusal::malformed, "invalid unicode code point", start);
    } else {
      refuse(JsonRefusal::malformed, std::string(detail), last_read);
    }
  }

  // A leading surrogate escape must be followed at once by "\u" and a trailing one. When another escape followed,
  // reading stopped after it; otherwise it stopped just after the leading escape.
  void describe_unpaired_surrogate() {
    const std::size_t read = progress_.read;
    const auto is_escape_at = [&](std::size_t at) {
      return at + 6 <= text_.size() && text_[at] == '\\' && text_[at + 1] == 'u' &&
             std::all_of(text_.begin() + static_cast<std::ptrdiff_t>(at + 2),
                         text_.begin() + static_cast<std::ptrdiff_t>(at + 6),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    };
    if (!progress_.reached_end && read >= 12 && is_escape_at(read - 6) && is_escape_at(read - 12)) {
      return void(refuse(JsonRefusal::malformed, "lone leading surrogate in hex escape", read));
    }
    std::size_t after_leading = read;
    if (progress_.reached_end) {
      if (read > 0 && text_[read - 1] == '\\') after_leading = read - 1;
    } else if (read >= 2 && text_[read - 2] == '\\') {
      after_leading = read - 2;
    } else if (read > 0) {
      after_leading = read - 1;
    }
    refuse(JsonRefusal::malformed, "unexpected end of hex escape", after_leading);
  }

  std::string_view text_;
  const JsonReadOptions& options_;
  ReadProgress& progress_;
  JsonEvents& events_;
  std::size_t depth_ = 0;
  MemberNames names_;
  Event last_event_ = Event::none;
  bool last_was_number_ = false;
  std::size_t after_last_ = 0;
  std::string repeated_key_;
  std::optional<JsonReadError> error_;
};

// The events of a text read again only to describe its refusal.
class IgnoredEvents final : public JsonEvents {
 public:
  void null() override {}
  void boolean(bool) override {}
  void number_integer(std::int64_t) override {}
  void number_unsigned(std::uint64_t) override {}
  void number_float(double) override {}
  void string(std::string&) override {}
  void start_object() override {}
  void end_object() override {}
  void start_array() override {}
  void end_array() override {}
  void key(std::string&, bool) override {}
};

// Builds the value from the reader's events.
class TreeBuilder final : public JsonEvents {
 public:
  void null() override { place(Json(nullptr)); }
  void boolean(bool value) override { place(Json(value)); }
  void number_integer(std::int64_t value) override { place(Json(value)); }
  void number_unsigned(std::uint64_t value) override { place(Json(value)); }
  void number_float(double value) override { place(Json(value)); }
  void string(std::string& value) override { place(Json(std::move(value))); }
  void start_object() override { open(Json::object()); }
  void start_array() override { open(Json::array()); }
  void end_object() override { stack_.pop_back(); }
  void end_array() override { stack_.pop_back(); }
  void key(std::string& name, bool repeated) override {
    if (repeated) {
      member_ = &(*stack_.back())[name];
      *member_ = Json();
      return;
    }
    // A new name: appended directly, as the ordered object's own insert searches every member first.
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    members.emplace_back(std::move(name), Json());
    member_ = &members.back().second;
  }

  Json take() && { return std::move(root_); }

 private:
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(value));
      return &stack_.back()->back();
    }
    *member_ = std::move(value);
    return member_;
  }
  void open(Json container) { stack_.push_back(place(std::move(container))); }

  Json root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
};

}  // namespace

ruvo::Result<void, JsonReadError> read_json_events(std::string_view text, JsonEvents& events,
                                                   const JsonReadOptions& options) {
  if (text.size() > options.max_bytes) {
    const std::string description = fmt::format("the text is longer than {} bytes", options.max_bytes);
    return std::unexpected(JsonReadError{JsonRefusal::too_large, description, {}, description});
  }
  // The parser skips a byte order mark; JSON text has none.
  if (text.starts_with('\xEF')) {
    return std::unexpected(JsonReadError{JsonRefusal::malformed, "expected value", {}, at_position(text, "expected value", 0)});
  }
  // Text the parser reads to its end (no NUL byte) is read once straight from memory, the fast way; only text it
  // refuses is read again, counting bytes, for the description and position of the refusal.
  if (text.find('\0') == std::string_view::npos) {
    ReadProgress uncounted{text.data(), 0, true};
    CheckedReader reader(text, options, uncounted, events);
    if (Json::sax_parse(text, &reader, Json::input_format_t::json, true)) return {};
  }
  IgnoredEvents ignored;
  ReadProgress progress{text.data(), 0, false};
  CheckedReader reader(text, options, progress, ignored);
  const bool read = Json::sax_parse(CountingIterator(text.data(), &progress),
                                    CountingIterator(text.data() + text.size(), &progress), &reader,
                                    Json::input_format_t::json, true);
  if (!read || !reader.check_whole_text_read()) {
    if (reader.error()) return std::unexpected(*reader.error());
    return std::unexpected(JsonReadError{JsonRefusal::malformed, "invalid JSON", {}, "invalid JSON"});
  }
  // Only a NUL byte brings a text here, and the parser takes it for the end of the text: never read whole.
  return std::unexpected(JsonReadError{JsonRefusal::malformed, "invalid JSON", {}, "invalid JSON"});
}

ruvo::Result<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options) {
  TreeBuilder builder;
  RUVO_RETURN_IF_ERROR(read_json_events(text, builder, options));
  return std::move(builder).take();
}

ruvo::Result<Json, std::string> parse_json(std::string_view text, const JsonReadOptions& options) {
  auto value = read_json(text, options);
  if (!value) return std::unexpected(std::move(value.error().sentence));
  return std::move(*value);
}

ruvo::Result<Json, std::string> parse_outside_json(std::string_view text, std::string_view not_json) {
  auto value = read_json(text);
  if (value) return std::move(*value);
  switch (value.error().kind) {
    case JsonRefusal::too_deep: return std::unexpected(std::string(kJsonTooDeep));
    case JsonRefusal::duplicate_key:
      return std::unexpected(fmt::format("{}: duplicate field `{}`", not_json, value.error().key));
    default: return std::unexpected(std::string(not_json));
  }
}

}  // namespace ruvo
