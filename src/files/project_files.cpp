#include "files/project_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/core.h>

#include "files/beneath_root.hpp"
#include "files/file_types.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::files {
namespace {

namespace fs = std::filesystem;

std::string error_sentence(const char* frame, int error_number) {
  return fmt::format("{}: {}", frame, text::os_error_text(error_number));
}

ruvo::Result<std::string, int> canonicalize(const std::string& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

// The path's components the way the walks compare them: separators collapsed, "." dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(part);
    at = end + 1;
  }
  return out;
}

// The path below `root`, "/"-joined; the whole path when it does not start with the root.
std::string relative_to_root(const std::string& path, const std::string& root) {
  const auto parts = components(path);
  const auto prefix = components(root);
  if (prefix.size() > parts.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin())) return path;
  std::string out;
  for (size_t i = prefix.size(); i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out.append(parts[i]);
  }
  return out;
}

bool has_parent_component(std::string_view path) {
  const auto parts = components(path);
  return std::find(parts.begin(), parts.end(), std::string_view("..")) != parts.end();
}

bool allowed_below(const std::vector<std::string>& names, const std::string& path, const std::string& root) {
  auto canonical_root = canonicalize(root);
  if (!canonical_root) return false;
  auto canonical = canonicalize(path);
  if (!canonical) return false;
  return !is_forbidden_project_path(names, *canonical, *canonical_root);
}

FileContent binary_result(const std::string& path) {
  return FileContent{.path = path, .content = "[Binary file]", .language = "binary", .line_count = 0,
                     .is_binary = true, .truncated = false};
}

// Reads a file line by line through one 8192-byte buffer, each read bounded by the caller.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Consumes one line (through its "\n") but at most `limit` bytes, appending them to `out` when given. The count
  // consumed (0 at end of file) or errno.
  ruvo::Result<size_t, int> read_line(std::string* out, size_t limit) {
    size_t consumed = 0;
    while (consumed < limit) {
      if (pos_ == len_) {
        ssize_t n;
        do {
          n = ::read(fd_, buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const size_t available = std::min(len_ - pos_, limit - consumed);
      const char* start = buffer_.data() + pos_;
      const void* newline = std::memchr(start, '\n', available);
      const size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - start) + 1 : available;
      if (out != nullptr) out->append(start, take);
      pos_ += take;
      consumed += take;
      if (newline) break;
    }
    return consumed;
  }

 private:
  int fd_;
  std::array<char, 8192> buffer_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Where UTF-8 decoding fails: the valid prefix's length and the length of the bad sequence, none when the input
// ends inside a character.
struct Utf8Fault {
  size_t valid_up_to;
  std::optional<size_t> error_len;
};

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return Utf8Fault{i, 1};
    }
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      const unsigned char b = p[i + k];
      const bool ok = k == 1 ? (b >= low && b <= high) : is_continuation(b);
      if (!ok) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string describe(const Utf8Fault& fault) {
  if (fault.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.error_len, fault.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
}

std::optional<std::uint64_t> modified_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}


// Any resolved component that is a refused name.
bool passes_refused_name(const std::vector<std::string>& names, const std::vector<std::string>& components) {
  for (const auto& component : components) {
    if (is_refused_name(names, text::to_utf8_lossy(component))) return true;
  }
  return false;
}

// The path below the root as the operations resolve it: a relative path as it is, an absolute one only when it
// starts with the root.
std::optional<std::string> below_root(const fs::path& root, const std::string& path) {
  return relative_below(root.native(), (root / path).native());
}

// The absolute place the kernel knows for a held folder, with `names` below it; none when it cannot be told.
std::optional<std::string> held_place(int folder, const std::vector<std::string>& names) {
  std::string place(PATH_MAX, '\0');
  const std::string self = fmt::format("/proc/self/fd/{}", folder);
  const ssize_t length = ::readlink(self.c_str(), place.data(), place.size());
  if (length <= 0 || static_cast<size_t>(length) >= place.size()) return std::nullopt;
  place.resize(static_cast<size_t>(length));
  for (const auto& name : names) {
    if (!name.empty()) place += (place == "/" ? "" : "/") + name;
  }
  return place;
}

// The caller's sentence on the place `names` below the held folder, none when it allows it or there is no check.
std::optional<std::string> refusal_at(const PlaceCheck& check, int folder, const std::vector<std::string>& names) {
  if (!check) return std::nullopt;
  const auto place = held_place(folder, names);
  if (!place) return std::string(kOutsideProject);
  return check(*place);
}

}  // namespace

bool is_refused_name(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& refused : names) {
    if (text::iequals_ascii(name, refused)) return true;
  }
  return false;
}

RUVO_JSON_RECORD(FileEntry, path, name, path_is_utf8, is_directory, size, modified, language)

RUVO_JSON_RECORD(FileContent, path, content, language, line_count, is_binary, truncated)

bool is_allowed_project_path(const FileService& service, const std::string& path) {
  const auto root = service.project_root();
  if (!root) return false;
  return allowed_below(service.forbidden_names(), path, root->native());
}

bool is_writable_project_path(const FileService& service, const std::string& path) {
  const auto root = service.project_root();
  if (!root) return false;
  const auto canonical_root = canonicalize(root->native());
  if (!canonical_root) return false;
  // Nothing below a missing folder can be proved to stay inside once ".." is involved.
  if (has_parent_component(path)) return false;

  fs::path candidate = path;
  std::vector<std::string> missing;
  while (true) {
    auto canonical = canonicalize(candidate.native());
    if (canonical) {
      if (is_forbidden_project_path(service.forbidden_names(), *canonical, *canonical_root)) return false;
      for (const auto& name : missing) {
        if (is_refused_name(service.forbidden_names(), text::to_utf8_lossy(name))) return false;
      }
      return true;
    }
    if (canonical.error() != ENOENT) return false;
    // Step up to the nearest existing ancestor, remembering the names that are still missing.
    std::string text = candidate.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string last = text.substr(slash + 1);
    if (last.empty()) return false;
    if (last != ".") missing.push_back(last);
    candidate = slash == 0 ? std::string("/") : text.substr(0, slash);
  }
}

ruvo::Result<std::vector<FileEntry>, std::string> list_project_files(const FileService& service,
                                                                      const std::string& directory,
                                                                      const PlaceCheck& check) {
  const auto root = service.project_root();
  if (!root) return std::unexpected(kNoProjectLoaded);
  const std::string dir = directory.empty() || directory == "." ? root->native() : (*root / directory).native();
  // Each folder on the way is opened below the one before, never through a link the walk did not check: a folder
  // swapped for a link meanwhile cannot take the listing outside.
  auto opened_root = open_root(root->native());
  if (!opened_root) return std::unexpected(kOutsideProject);
  const auto relative = below_root(*root, directory.empty() || directory == "." ? std::string() : directory);
  if (!relative) return std::unexpected(kOutsideProject);
  auto resolved = resolve_beneath(*opened_root, *relative, true);
  if (!resolved || passes_refused_name(service.forbidden_names(), resolved->components)) {
    return std::unexpected(kOutsideProject);
  }
  const std::string& folder = resolved->name.empty() ? std::string(".") : resolved->name;
  if (struct stat st {}; ::fstatat(resolved->parent.get(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(kOutsideProject);  // gone
  }
  auto listed = open_at(resolved->parent.get(), folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!listed) return std::unexpected(error_sentence("Failed to read directory", listed.error()));
  if (auto refusal = refusal_at(check, listed->get(), {})) return std::unexpected(std::move(*refusal));
  auto reader = DirectoryReader::adopt(std::move(*listed));
  if (!reader) return std::unexpected(error_sentence("Failed to read directory", reader.error()));

  const std::string base = dir.back() == '/' ? dir : dir + "/";
  std::vector<FileEntry> rows;
  while (true) {
    auto item = reader->next();
    if (!item) return std::unexpected(error_sentence("Failed to read directory", item.error()));
    if (!*item) break;
    const std::string raw((*item)->name);
    FileEntry entry;
    entry.name = text::to_utf8_lossy(raw);
    if (is_refused_name(service.forbidden_names(), entry.name)) continue;
    if (refusal_at(check, reader->fd(), {raw})) continue;

    const unsigned char type = (*item)->type;
    if (type == DT_UNKNOWN) return std::unexpected(error_sentence("Failed to inspect directory entry", (*item)->type_error));
    if (type != DT_LNK) {
      entry.is_directory = type == DT_DIR;
      struct stat st {};
      if (::fstatat(reader->fd(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.modified = modified_seconds(st);
      }
    }
    const std::string relative = relative_to_root(base + raw, root->native());
    entry.path_is_utf8 = text::is_valid_utf8(relative);
    entry.path = entry.path_is_utf8 ? relative : text::to_utf8_lossy(relative);
    if (!entry.is_directory) entry.language = language_for_path(entry.path);
    rows.push_back(std::move(entry));
  }

  if (rows.size() >= 2) {
    struct Keyed {
      bool is_file;
      std::string lower;
      FileEntry* entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (auto& row : rows) keyed.push_back({!row.is_directory, text::to_lower(row.name), &row});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      if (a.is_file != b.is_file) return !a.is_file;
      if (a.lower != b.lower) return a.lower < b.lower;
      return a.entry->name < b.entry->name;
    });
    std::vector<FileEntry> sorted;
    sorted.reserve(rows.size());
    for (auto& k : keyed) sorted.push_back(std::move(*k.entry));
    rows = std::move(sorted);
  }
  return rows;
}

ruvo::Result<FileContent, std::string> read_project_file(const FileService& service, const std::string& path,
                                                          std::optional<std::uint64_t> max_lines,
                                                          std::optional<std::uint64_t> start_line,
                                                          const PlaceCheck& check) {
  const auto root = service.project_root();
  if (!root) return std::unexpected(kNoProjectLoaded);
  // Resolved below the root one component at a time (see list_project_files), then opened in the folder reached.
  auto opened_root = open_root(root->native());
  if (!opened_root) return std::unexpected(kOutsideProject);
  const auto relative = below_root(*root, path);
  if (!relative) return std::unexpected(kOutsideProject);
  auto resolved = resolve_beneath(*opened_root, *relative, true);
  if (!resolved || passes_refused_name(service.forbidden_names(), resolved->components)) {
    return std::unexpected(kOutsideProject);
  }
  const std::string& file = resolved->name.empty() ? std::string(".") : resolved->name;
  if (struct stat st {}; ::fstatat(resolved->parent.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(kOutsideProject);  // a file that does not exist
  }
  if (auto refusal = refusal_at(check, resolved->parent.get(), {resolved->name})) {
    return std::unexpected(std::move(*refusal));
  }
  if (has_binary_extension(path)) return binary_result(path);

  // A FIFO, socket or device would block or never end: only regular files are read as text. A link that took the
  // file's place since it was resolved is not followed (and reads as binary, like any file that cannot be opened).
  auto fd = open_at(resolved->parent.get(), file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd || !is_regular_file(fd->get())) return binary_result(path);
  auto binary = sniff_binary(fd->get());
  if (!binary || *binary) return binary_result(path);

  const std::uint64_t line_limit = std::min(max_lines.value_or(kDefaultLineLimit), kLargestLineLimit);
  const std::uint64_t first_line = std::max<std::uint64_t>(start_line.value_or(1), 1);
  LineReader reader(fd->get());

  size_t skipped = 0;
  for (std::uint64_t line = 1; line < first_line; ++line) {
    auto n = reader.read_line(nullptr, kSeekLimit + 1 - skipped);
    if (!n) return std::unexpected(error_sentence("Failed to seek to preview line", n.error()));
    if (*n == 0) return std::unexpected(fmt::format("Requested line {} is beyond the end of the file", first_line));
    skipped += *n;
    if (skipped > kSeekLimit) {
      return std::unexpected(fmt::format("Requested line is beyond the {}-byte preview seek limit", kSeekLimit));
    }
  }

  std::string content;
  std::uint64_t line_count = 0;
  size_t total = 0;
  std::string line;
  while (true) {
    line.clear();
    auto n = reader.read_line(&line, kContentLimit + 1 - total);
    if (!n) return std::unexpected(error_sentence("Failed to read file", n.error()));
    if (*n == 0) break;
    ++line_count;
    total += *n;
    if (line_count > line_limit) break;
    content += line;
    if (total > kContentLimit) break;
  }

  const bool over_size = total > kContentLimit;
  if (over_size && content.size() >= kContentLimit) content.resize(kContentLimit);
  const bool truncated = over_size || line_count > line_limit;
  if (auto fault = find_utf8_fault(content)) {
    if (over_size && !fault->error_len) {
      content.resize(fault->valid_up_to);  // a character cut by the size limit
    } else {
      return std::unexpected(fmt::format("Failed to read file as UTF-8: {}", describe(*fault)));
    }
  }
  if (truncated) content += kTruncationNote;
  return FileContent{.path = path, .content = std::move(content), .language = language_for_path(path).value_or(""),
                     .line_count = line_count, .is_binary = false, .truncated = truncated};
}

ruvo::Result<void, std::string> write_project_file(const FileService& service, const std::string& path,
                                                    const std::string& content, const PlaceCheck& check) {
  const auto root = service.project_root();
  if (!root) return std::unexpected(kNoProjectLoaded);
  // Writes name files below the root only: no absolute path and no way up.
  if ((!path.empty() && path.front() == '/') || has_parent_component(path)) return std::unexpected(kOutsideProject);
  auto opened_root = open_root(root->native());
  if (!opened_root) return std::unexpected(kOutsideProject);
  std::vector<std::string> folders;
  for (const auto part : components(path)) folders.emplace_back(part);
  if (folders.empty()) return std::unexpected("Only regular files can be written");  // the root itself
  const std::string name = folders.back();
  folders.pop_back();

  // The nearest existing folder on the way, resolved below the root and held open; the folders after it are
  // created in it, each opened without following a link, so nothing swapped in meanwhile leads outside.
  size_t existing = folders.size();
  platform::UniqueFd folder;
  std::vector<std::string> resolved_names;
  while (true) {
    std::string prefix;
    for (size_t i = 0; i < existing; ++i) prefix += (i == 0 ? "" : "/") + folders[i];
    auto resolved = resolve_beneath(*opened_root, prefix, true);
    if (resolved) {
      if (resolved->name.empty()) {
        folder = std::move(resolved->parent);
        resolved_names = std::move(resolved->components);
        break;
      }
      auto opened = open_at(resolved->parent.get(), resolved->name, O_PATH | O_DIRECTORY);
      if (opened) {
        folder = std::move(*opened);
        resolved_names = std::move(resolved->components);
        break;
      }
      if (opened.error() != ENOENT) return std::unexpected(kOutsideProject);
    } else if (resolved.error() != ENOENT) {
      return std::unexpected(kOutsideProject);
    }
    if (existing == 0) return std::unexpected(kOutsideProject);
    --existing;
  }
  const std::vector<std::string> missing(folders.begin() + static_cast<std::ptrdiff_t>(existing), folders.end());
  if (passes_refused_name(service.forbidden_names(), resolved_names) ||
      passes_refused_name(service.forbidden_names(), missing) ||
      is_refused_name(service.forbidden_names(), text::to_utf8_lossy(name))) {
    return std::unexpected(kOutsideProject);
  }

  // The held folder's own path, as the kernel knows it now: whatever was renamed or linked before is resolved.
  std::vector<std::string> to_make = missing;
  to_make.push_back(name);
  if (auto refusal = refusal_at(check, folder.get(), to_make)) return std::unexpected(std::move(*refusal));

  constexpr const char* kLinkRefusal = "Refusing to overwrite a symbolic link; open and edit its target file directly";
  if (missing.empty()) {
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(error_sentence("Failed to inspect file before writing", errno));
    } else if (S_ISLNK(st.st_mode)) {
      return std::unexpected(kLinkRefusal);
    } else if (!S_ISREG(st.st_mode)) {
      return std::unexpected("Only regular files can be written");
    }
  }
  for (const auto& part : missing) {
    if (::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(error_sentence("Failed to create directory", errno));
    }
    auto next = open_at(folder.get(), part, O_PATH | O_DIRECTORY);
    if (!next) return std::unexpected(error_sentence("Failed to create directory", next.error()));
    folder = std::move(*next);
  }

  // No link and no FIFO is ever opened, even if one took the file's place since the check above.
  auto fd = open_at(folder.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY, 0666);
  if (!fd && fd.error() == ELOOP) return std::unexpected(kLinkRefusal);
  if (!fd) return std::unexpected(error_sentence("Failed to write file", fd.error()));
  if (!is_regular_file(fd->get())) return std::unexpected("Only regular files can be written");
  if (auto error = platform::write_all(fd->get(), content)) {
    return std::unexpected(error_sentence("Failed to write file", error.value()));
  }
  if (auto error = fd->close()) return std::unexpected(error_sentence("Failed to write file", error.value()));
  return {};
}

}  // namespace ruvo::files
