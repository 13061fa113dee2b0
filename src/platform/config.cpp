/*
 * Answers configuration lookups from the process environment and, when that has no usable value,
 * from a map parsed out of one .env file. The first miss loads that file under a mutex; later
 * misses read the same map, also when no file was found or parsing failed. The parser is a single
 * cursor moving over the whole text: parse_line reads the key, parse_value joins the pieces of the
 * value, and quotes, escapes and "$" references have their own steps that move the same cursor on.
 * The first error drops the whole map, so a half-read file has no effect.
 */
#include "platform/config.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/file_io.hpp"
#include "log/logging.hpp"
#include "base/text.hpp"

namespace ruvo::platform::config {
namespace {

std::optional<std::string> env_utf8(const std::string& name) {
  // getenv would read "A=B" as the variable A and stop a name at a NUL: such names are never set.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  // A value that is not valid UTF-8 counts as unset, so the .env file can still supply one.
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

struct Loaded {
  DotenvMap map;
  std::optional<std::filesystem::path> selected;
};

std::mutex load_mutex;
std::optional<Loaded> loaded;  // guarded by load_mutex until filled; read-only afterwards

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads .env text character by character; a quoted value may run over several physical lines.
class DotenvParser {
 public:
  DotenvParser(std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& env)
      : text_(text), env_(env) {}

  // Each successful parse_line moves the cursor by at least one byte, so the loop ends.
  std::optional<DotenvMap> parse(std::string* error) {
    while (pos_ < text_.size()) {
      if (!parse_line()) {
        if (error != nullptr) *error = error_;
        return std::nullopt;
      }
    }
    return map_;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  // A "\r" ends the line just when "\n" follows; a lone one is ordinary text.
  bool at_line_end() const { return at_end() || peek() == '\n' || (peek() == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n'); }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }
  void consume_line_end() {
    if (at_end()) return;
    if (peek() == '\r') ++pos_;
    if (!at_end() && peek() == '\n') ++pos_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++pos_;
  }
  bool fail(std::string message) {
    error_ = fmt::format("line {}: {}", line_number(), message);
    return false;
  }
  // Counts up to where the cursor stood at the failure: an unclosed double quote is reported at
  // the end of the text, an unclosed single quote at the line where it opened.
  size_t line_number() const {
    size_t line = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) line += text_[i] == '\n';
    return line;
  }

  static bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
  static bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

  bool parse_line() {
    const size_t line_begin = pos_;
    skip_blanks();
    if (at_end() && pos_ > line_begin) return fail("trailing white space at the end of the file");
    if (at_line_end()) {
      consume_line_end();
      return true;
    }
    if (peek() == '#') {
      skip_to_line_end();
      consume_line_end();
      return true;
    }
    // "export KEY=v" defines KEY; "export=v" defines the key named export.
    if (text_.substr(pos_, 6) == "export" && pos_ + 6 < text_.size() && is_blank(text_[pos_ + 6])) {
      size_t after = pos_ + 6;
      while (after < text_.size() && is_blank(text_[after])) ++after;
      // With "export KEY=v" the cursor jumps to KEY. With "export =v" the next character is "=",
      // so the cursor stays and export itself is read as the key.
      if (after < text_.size() && text_[after] != '=') pos_ = after;
    }
    if (at_end() || !key_start(peek())) return fail("expected a key");
    const size_t key_begin = pos_;
    while (!at_end() && key_char(peek())) ++pos_;
    std::string key(text_.substr(key_begin, pos_ - key_begin));
    skip_blanks();
    if (at_end() || peek() != '=') return fail("expected '=' after the key");
    ++pos_;
    const size_t after_equals = pos_;
    skip_blanks();
    if (at_end() && pos_ > after_equals) return fail("trailing white space at the end of the file");
    std::string value;
    // Directly after "=" a "#" needs a blank before it to start a comment: "K= # x" is empty,
    // while "K=#x" has the value "#x".
    if (pos_ > after_equals && !at_end() && peek() == '#') {
      skip_to_line_end();  // only a comment: the empty value
    } else if (!parse_value(value)) {
      return false;
    }
    // A repeated key replaces the earlier value, and references on later lines see the new one.
    map_[key] = value;
    consume_line_end();
    return true;
  }

  // The environment wins over keys defined earlier in the file; an unknown name becomes empty
  // text, not an error.
  std::string lookup(const std::string& name) const {
    if (auto v = env_(name)) return *v;
    if (auto it = map_.find(name); it != map_.end()) return it->second;
    return {};
  }

  // Reads one character that ends a $NAME reference (or the name itself); `name` gets the letters and digits.
  void read_plain_name(std::string& name) {
    const auto* p = reinterpret_cast<const uint8_t*>(text_.data());
    const auto length = static_cast<int32_t>(text_.size());
    while (!at_end()) {
      auto i = static_cast<int32_t>(pos_);
      UChar32 c;
      U8_NEXT(p, i, length, c);
      // An underscore is neither letter nor digit, so it ends the name: with A set to x, "$A_B"
      // gives "x_B". For malformed UTF-8 c is negative, which ends the name too.
      if (c < 0 || !u_isalnum(c)) return;
      name.append(text_.substr(pos_, i - pos_));
      pos_ = static_cast<size_t>(i);
    }
  }

  // At a '$': appends the substituted value. In the $NAME form the character that ends the name is taken literally,
  // whatever it is, except a '$', which starts the next reference. Outside quotes a "${" must close on its own line.
  bool substitute(std::string& value, bool quoted) {
    while (true) {
      ++pos_;  // '$'
      if (!at_end() && peek() == '{') {
        ++pos_;
        const size_t close = text_.find('}', pos_);
        // Quoted text may span lines; npos is the largest value, so there the comparison below
        // sets no limit.
        const size_t line_end = quoted ? std::string_view::npos : text_.find('\n', pos_);
        if (close == std::string_view::npos || close > line_end) return fail("unterminated ${ reference");
        value += lookup(std::string(text_.substr(pos_, close - pos_)));
        pos_ = close + 1;
        return true;
      }
      std::string name;
      read_plain_name(name);
      value += lookup(name);
      if (at_line_end()) return true;
      // In "$A$B" the loop goes straight on to the second reference.
      if (peek() == '$') continue;
      const bool blank = is_blank(peek());
      const auto* p = reinterpret_cast<const uint8_t*>(text_.data());
      auto i = static_cast<int32_t>(pos_);
      UChar32 c;
      // A whole code point is copied, so a multi-byte character is not cut in two.
      U8_NEXT(p, i, static_cast<int32_t>(text_.size()), c);
      value.append(text_.substr(pos_, static_cast<size_t>(i) - pos_));
      pos_ = static_cast<size_t>(i);
      if (blank && !quoted) {
        // The blank stays in the value, but it still ends the line for the rules on comments and on the last line.
        if (at_end()) return fail("trailing white space at the end of the file");
        // With A set to x, "$A # note" yields "x " with the blank kept, and parse_value then stops
        // at the line end.
        if (peek() == '#') skip_to_line_end();
      }
      return true;
    }
  }

  bool escape(std::string& value) {
    ++pos_;  // backslash
    if (at_end()) return fail("a backslash ends the file");
    const char c = peek();
    switch (c) {
      case '\\': case '\'': case '"': case '$': case ' ':
        value += c;
        break;
      case 'n':
        value += '\n';
        break;
      default:
        // Other characters after a backslash, such as the t of "\t", make the whole text fail.
        return fail("invalid escape sequence");
    }
    ++pos_;
    return true;
  }

  // A value is made of pieces joined without a separator: a'b'"c" gives abc. Success leaves the
  // cursor at a line end, which parse_line then consumes.
  bool parse_value(std::string& value) {
    while (!at_line_end()) {
      const char c = peek();
      if (c == '\'') {
        ++pos_;
        const size_t close = text_.find('\'', pos_);
        if (close == std::string_view::npos) return fail("unterminated single quote");
        // Between single quotes neither a backslash nor "$" is special.
        value += normalise_newlines(text_.substr(pos_, close - pos_));
        pos_ = close + 1;
      } else if (c == '"') {
        ++pos_;
        if (!parse_double_quoted(value)) return false;
      } else if (c == '\\') {
        if (!escape(value)) return false;
      } else if (c == '$') {
        if (!substitute(value, false)) return false;
      } else if (is_blank(c)) {
        // A blank outside quotes ends the value. Only more blanks, a comment or the line end may
        // follow, so "a b" is an error.
        skip_blanks();
        if (at_end()) return fail("trailing white space at the end of the file");
        if (at_line_end()) return true;
        if (peek() == '#') {
          skip_to_line_end();
          return true;
        }
        return fail("unexpected text after the value");
      } else {
        value += c;
        ++pos_;
      }
    }
    return true;
  }

  bool parse_double_quoted(std::string& value) {
    while (true) {
      if (at_end()) return fail("unterminated double quote");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape(value)) return false;
      } else if (c == '$') {
        if (!substitute(value, true)) return false;
      } else if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
        ++pos_;  // CRLF inside a quoted value counts as a line feed
      } else {
        value += c;
        ++pos_;
      }
    }
  }

  static std::string normalise_newlines(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      out += s[i];
    }
    return out;
  }

  std::string_view text_;
  // Held by reference: the function passed in must outlive the parser.
  const std::function<std::optional<std::string>(const std::string&)>& env_;
  size_t pos_ = 0;
  DotenvMap map_;
  std::string error_;
};

// The first candidate that is a regular file settles the choice. If it cannot be read or parsed,
// the map stays empty and later candidates are not tried, yet selected still names the file.
Loaded load_dotenv_config() {
  Loaded result;
  for (const auto& candidate : dotenv_candidates()) {
    std::error_code ec;
    // With ec given, a path that cannot be examined is passed over instead of throwing.
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    result.selected = candidate;
    const auto content = platform::read_whole_file(candidate.native());
    std::optional<DotenvMap> parsed;
    if (content && text::is_valid_utf8(*content)) parsed = parse_dotenv(*content, env_utf8);
    if (parsed) {
      result.map = std::move(*parsed);
    } else {
      log::warn("ruvo_vevudo::config", "Vevudo configuration could not be parsed; check the selected .env file");
    }
    break;
  }
  return result;
}

// Callers use the returned reference after the lock is released. This relies on loaded staying
// unchanged once filled, so reset_for_tests must not run beside a lookup.
const Loaded& ensure_loaded() {
  std::lock_guard lock(load_mutex);
  if (!loaded) loaded = load_dotenv_config();
  return *loaded;
}

}  // namespace

std::optional<DotenvMap> parse_dotenv(std::string_view text,
                                      const std::function<std::optional<std::string>(const std::string&)>& lookup_env,
                                      std::string* error) {
  DotenvParser parser(text, lookup_env);
  return parser.parse(error);
}

std::vector<std::filesystem::path> dotenv_candidates() {
  // This variable replaces the search: even when its file does not exist, no other place is tried.
  if (const char* file = std::getenv("RUVO_CONFIG_FILE")) return {std::filesystem::path(file)};
  std::vector<std::filesystem::path> candidates;
  // The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    candidates.push_back(std::filesystem::path(xdg) / "com.ruvo.vevudo" / ".env");
  } else if (const char* home = std::getenv("HOME")) {
    candidates.push_back(std::filesystem::path(home) / ".config" / "com.ruvo.vevudo" / ".env");
  }
  std::error_code ec;
  // On Linux this link leads to the running executable, so a .env file beside the binary is the
  // last choice.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) candidates.push_back(exe.parent_path() / ".env");
  return candidates;
}

std::optional<std::string> get_config_value(std::string_view key) {
  const std::string name(key);
  // The environment is read anew on each call, and a hit here does not load the file.
  if (auto value = env_utf8(name)) return value;
  const auto& state = ensure_loaded();
  if (auto it = state.map.find(name); it != state.map.end()) return it->second;
  return std::nullopt;
}

std::optional<std::filesystem::path> selected_config_file() {
  std::lock_guard lock(load_mutex);
  return loaded ? loaded->selected : std::nullopt;
}

std::optional<std::filesystem::path> loaded_config_file() { return ensure_loaded().selected; }

void reset_for_tests() {
  std::lock_guard lock(load_mutex);
  loaded.reset();
}

}  // namespace ruvo::platform::config
