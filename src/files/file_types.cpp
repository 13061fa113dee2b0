#include "files/file_types.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::files {
namespace {

struct LanguageRow {
  std::string_view extension;
  std::string_view language;
};

constexpr LanguageRow kLanguages[] = {
    {"c", "C"},
    {"h", "C/C++ Header"},
    {"hpp", "C/C++ Header"},
    {"cc", "C++"},
    {"cpp", "C++"},
    {"cxx", "C++"},
    {"cs", "C#"},
    {"clj", "Clojure"},
    {"css", "CSS"},
    {"scss", "CSS"},
    {"sass", "CSS"},
    {"less", "CSS"},
    {"dart", "Dart"},
    {"dockerfile", "Dockerfile"},
    {"ex", "Elixir"},
    {"exs", "Elixir"},
    {"elm", "Elm"},
    {"erl", "Erlang"},
    {"fs", "F#"},
    {"fsx", "F#"},
    {"gleam", "Gleam"},
    {"go", "Go"},
    {"groovy", "Groovy"},
    {"hs", "Haskell"},
    {"html", "HTML"},
    {"htm", "HTML"},
    {"java", "Java"},
    {"js", "JavaScript"},
    {"jsx", "JavaScript (JSX)"},
    {"json", "JSON"},
    {"kt", "Kotlin"},
    {"lua", "Lua"},
    {"md", "Markdown"},
    {"markdown", "Markdown"},
    {"nim", "Nim"},
    {"m", "Objective-C"},
    {"odin", "Odin"},
    {"pl", "Perl"},
    {"php", "PHP"},
    {"ps1", "PowerShell"},
    {"py", "Python"},
    {"r", "R"},
    {"rb", "Ruby"},
    {"rs", "Rust"},
    {"scala", "Scala"},
    {"sh", "Shell"},
    {"bash", "Shell"},
    {"sql", "SQL"},
    {"svelte", "Svelte"},
    {"swift", "Swift"},
    {"tf", "Terraform"},
    {"toml", "TOML"},
    {"ts", "TypeScript"},
    {"tsx", "TypeScript (TSX)"},
    {"v", "V"},
    {"vue", "Vue"},
    {"xml", "XML"},
    {"yaml", "YAML"},
    {"yml", "YAML"},
    {"zig", "Zig"},
};

constexpr std::string_view kBinaryExtensions[] = {
    "o",   "a",   "7z",  "gz",  "xz",   "so",   "jpg",  "png",  "gif",  "bmp",   "ico",
    "mp3", "mp4", "avi", "mov", "mkv",  "wav",  "pdf",  "doc",  "xls",  "ppt",   "zip",
    "rar", "tar", "bz2", "exe", "dll",  "bin",  "dat",  "ttf",  "otf",  "eot",   "jar",
    "lib", "jpeg", "webp", "flac", "docx", "xlsx", "pptx", "woff", "dylib", "woff2", "class",
};
static_assert(std::size(kBinaryExtensions) == 44);

}  // namespace

std::optional<std::string_view> path_extension(std::string_view path) {
  // The last component: trailing separators and "." components do not count.
  while (!path.empty()) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == "." || (path.size() >= 2 && path.substr(path.size() - 2) == "/.")) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> language_for_path(std::string_view path) {
  const auto extension = path_extension(path);
  if (!extension || !text::is_valid_utf8(*extension)) return std::nullopt;
  const std::string lower = text::to_lower(*extension);
  for (const auto& row : kLanguages) {
    if (row.extension == lower) return std::string(row.language);
  }
  return std::nullopt;
}

bool has_binary_extension(std::string_view path) {
  const auto extension = path_extension(path);
  if (!extension || extension->size() > 16) return false;  // far longer than any listed one, in any spelling
  const std::string lower = text::to_lower(text::to_utf8_lossy(*extension));
  return std::find(std::begin(kBinaryExtensions), std::end(kBinaryExtensions), lower) != std::end(kBinaryExtensions);
}

ruvo::Result<platform::UniqueFd, int> open_entry_for_reading(int dir_fd, const char* name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return platform::UniqueFd(fd);
}

bool is_regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

ruvo::Result<bool, int> sniff_binary(int fd) {
  std::array<char, kBinarySniffBytes> head;
  std::size_t done = 0;
  while (done < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + done, head.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return std::memchr(head.data(), '\0', done) != nullptr;
}

ruvo::Result<DirectoryReader, int> DirectoryReader::open(const std::string& path, bool follow_links) {
  auto fd = platform::open_file(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (!fd) return std::unexpected(fd.error().value());
  return adopt(std::move(*fd));
}

ruvo::Result<DirectoryReader, int> DirectoryReader::adopt(platform::UniqueFd fd) {
  platform::DirPtr stream(::fdopendir(fd.get()));
  if (!stream) return std::unexpected(errno);
  fd.release();  // the listing owns it now
  return DirectoryReader(std::move(stream));
}

ruvo::Result<std::optional<DirectoryReader::Item>, int> DirectoryReader::next() {
  DIR* stream = stream_.get();
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      return std::optional<Item>();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    int type_error = 0;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        type_error = errno;
      } else {
        type = S_ISREG(st.st_mode)   ? DT_REG
               : S_ISDIR(st.st_mode) ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_FIFO;  // any other kind: never read
      }
    }
    return std::optional<Item>(Item{name, type, type_error});
  }
}

int DirectoryReader::fd() const { return ::dirfd(stream_.get()); }

}  // namespace ruvo::files
