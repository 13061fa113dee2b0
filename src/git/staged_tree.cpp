#include "git/staged_tree.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "git/handles.hpp"
#include "git/index_file.hpp"
#include "platform/file_io.hpp"

namespace ruvo::git {
namespace {

constexpr std::size_t kHashSize = 20;
constexpr int kMaxDepth = 256;  // deeper folders (or cached trees) take libgit2's route
constexpr std::uint16_t kNameLengthMask = 0x0fff;
constexpr std::uint16_t kExtendedFlag = 0x4000;

constexpr std::uint32_t kModeRegular = 0100644;
constexpr std::uint32_t kModeExecutable = 0100755;
constexpr std::uint32_t kModeSymlink = 0120000;
constexpr std::uint32_t kModeGitlink = 0160000;

// One record of the cache-tree extension: a folder's tree id while its entries are unchanged since it was written.
struct CachedTree {
  std::string_view name;
  bool valid = false;
  git_oid id{};
  std::vector<CachedTree> children;

  // The first child of that name, as libgit2's lookup answers it.
  const CachedTree* child(std::string_view wanted) const {
    for (const auto& c : children) {
      if (c.name == wanted) return &c;
    }
    return nullptr;
  }
};

// Reads one record and its children: "<name>" NUL "<entries> <subtrees>\n", the id when <entries> is not
// negative, then the subtrees. False for anything libgit2 might read otherwise or refuse.
bool read_cached_tree(const char*& at, const char* end, CachedTree& node, int depth) {
  if (depth > kMaxDepth) return false;
  const char* nul = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
  if (nul == nullptr) return false;
  node.name = std::string_view(at, static_cast<std::size_t>(nul - at));
  at = nul + 1;
  auto digits_follow = [&](bool allow_minus) {
    return at < end && ((*at >= '0' && *at <= '9') || (allow_minus && *at == '-'));
  };
  int entries = 0;
  if (!digits_follow(true)) return false;
  auto parsed = std::from_chars(at, end, entries);
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ' ') return false;
  at = parsed.ptr + 1;
  int subtrees = 0;
  if (!digits_follow(false)) return false;
  parsed = std::from_chars(at, end, subtrees);
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != '\n') return false;
  at = parsed.ptr + 1;
  node.valid = entries >= 0;
  if (node.valid) {
    if (end - at < static_cast<std::ptrdiff_t>(kHashSize)) return false;
    git_oid_fromraw(&node.id, reinterpret_cast<const unsigned char*>(at));
    at += kHashSize;
  }
  for (int i = 0; i < subtrees; ++i) {
    CachedTree& child = node.children.emplace_back();
    if (!read_cached_tree(at, end, child, depth + 1)) return false;
    if (child.name.empty() || child.name.find('/') != std::string_view::npos) return false;
  }
  return true;
}

bool is_dot_component_written_as_is(std::string_view component, std::uint32_t mode) {
  if (component == ".github") return true;
  const bool regular = mode == kModeRegular || mode == kModeExecutable;
  return regular && (component == ".gitignore" || component == ".gitattributes" || component == ".gitmodules");
}

// A path whose every component libgit2 stores without a second look: printable ASCII without backslash or tilde
// (the forms a protected file system could read as ".git"), no component starting with a dot but a few common
// names, no empty component.
bool is_plain_path(std::string_view path, std::uint32_t mode) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    if (last) slash = path.size();
    const std::string_view component = path.substr(start, slash - start);
    if (component.empty()) return false;
    for (const char c : component) {
      if (c < 0x20 || c > 0x7e || c == '\\' || c == '~') return false;
    }
    if (component.front() == '.' && !is_dot_component_written_as_is(component, last ? mode : 0)) return false;
    if (last) return true;
    start = slash + 1;
  }
}

bool checksum_matches(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const std::size_t end = bytes.size() - kHashSize;
  return EVP_Digest(bytes.data(), end, digest.data(), &length, EVP_sha1(), nullptr) == 1 && length == kHashSize &&
         std::memcmp(digest.data(), bytes.data() + end, kHashSize) == 0;
}

// Every entry is one this route writes as libgit2 would: stage 0 in strict path order, a usual mode, a non-zero
// id, a plain path whose stored length agrees with the name.
bool entries_are_plain(const IndexFileFacts& facts) {
  std::string_view previous;
  bool first = true;
  for (const auto& entry : facts.entries) {
    if (entry.stage() != 0 || (entry.extended_flags & kIndexIntentToAdd)) return false;
    if (facts.version == 2 && (entry.flags & kExtendedFlag)) return false;
    if (entry.mode != kModeRegular && entry.mode != kModeExecutable && entry.mode != kModeSymlink &&
        entry.mode != kModeGitlink) {
      return false;
    }
    if (git_oid_is_zero(&entry.id)) return false;
    const std::string_view name = facts.name(entry);
    if ((entry.flags & kNameLengthMask) != std::min<std::size_t>(name.size(), kNameLengthMask)) return false;
    if (!first && !(previous < name)) return false;
    if (!is_plain_path(name, entry.mode)) return false;
    previous = name;
    first = false;
  }
  return true;
}

class TreeWriter {
 public:
  TreeWriter(const IndexFileFacts& facts, git_odb* odb) : facts_(facts), odb_(odb) {}

  // The tree of entries [begin, end), which all start with the same folder prefix of `prefix` bytes.
  std::optional<git_oid> write(std::size_t begin, std::size_t end, std::size_t prefix, const CachedTree* cached,
                               int depth) {
    if (cached != nullptr && cached->valid) return cached->id;
    if (depth > kMaxDepth) return std::nullopt;
    std::string bytes;
    std::vector<std::string_view> files;  // names of this folder's entries so far, in order
    for (std::size_t i = begin; i < end;) {
      const IndexFileEntry& entry = facts_.entries[i];
      const std::string_view path = facts_.name(entry);
      const std::string_view rest = path.substr(prefix);
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        if (entry.mode != kModeGitlink && !has_type(entry.id, GIT_OBJECT_BLOB)) return std::nullopt;
        append(bytes, entry.mode, rest, entry.id);
        files.push_back(rest);
        ++i;
        continue;
      }
      const std::string_view folder = rest.substr(0, slash);
      // A file and a folder of the same name cannot both be written into one tree.
      if (std::binary_search(files.begin(), files.end(), folder)) return std::nullopt;
      const std::string_view folder_prefix = path.substr(0, prefix + slash + 1);
      std::size_t next = i + 1;
      while (next < end && facts_.name(facts_.entries[next]).starts_with(folder_prefix)) ++next;
      const CachedTree* child = cached != nullptr ? cached->child(folder) : nullptr;
      const auto sub = write(i, next, folder_prefix.size(), child, depth + 1);
      if (!sub) return std::nullopt;
      // A tree taken from the cache must exist as a tree, as libgit2's tree builder checks.
      if (child != nullptr && child->valid && !has_type(*sub, GIT_OBJECT_TREE)) return std::nullopt;
      append(bytes, 040000, folder, *sub);
      i = next;
    }
    git_oid id;
    if (git_odb_write(&id, odb_, bytes.data(), bytes.size(), GIT_OBJECT_TREE) < 0) {
      git_error_clear();
      return std::nullopt;
    }
    return id;
  }

 private:
  static void append(std::string& bytes, std::uint32_t mode, std::string_view name, const git_oid& id) {
    std::array<char, 8> octal{};
    const auto written = std::to_chars(octal.data(), octal.data() + octal.size(), mode, 8);
    bytes.append(octal.data(), written.ptr);
    bytes.push_back(' ');
    bytes.append(name);
    bytes.push_back('\0');
    bytes.append(reinterpret_cast<const char*>(id.id), kHashSize);
  }

  bool has_type(const git_oid& id, git_object_t wanted) const {
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb_, &id) < 0) {
      git_error_clear();
      return false;
    }
    return type == wanted;
  }

  const IndexFileFacts& facts_;
  git_odb* odb_;
};

bool ignores_case(git_repository* repo) {
  auto config = acquire(git_repository_config, repo);
  if (!config) return true;
  int value = 0;
  const int rc = git_config_get_bool(&value, config->get(), "core.ignorecase");
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return false;
  }
  if (rc < 0) git_error_clear();
  return rc < 0 || value != 0;
}

}  // namespace

std::optional<git_oid> write_staged_tree(git_repository* repo) {
  if (git_repository_is_bare(repo) || ignores_case(repo)) return std::nullopt;
  Buf index_path;
  if (git_repository_item_path(&index_path, repo, GIT_REPOSITORY_ITEM_INDEX) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  const auto bytes = platform::read_whole_file(std::string(index_path.view()));
  if (!bytes || bytes->size() < 32 || !checksum_matches(*bytes)) return std::nullopt;
  const auto facts = parse_index_file(*bytes);
  if (!facts || facts->version > 3 || facts->has_required_extension || !entries_are_plain(*facts)) {
    return std::nullopt;
  }

  std::optional<CachedTree> cached;
  for (const auto& extension : facts->extensions) {
    const std::string_view signature(extension.signature.data(), extension.signature.size());
    if (signature == "REUC" || signature == "NAME") return std::nullopt;  // read (and checked) by libgit2
    if (signature != "TREE") continue;
    if (cached) return std::nullopt;
    const char* at = bytes->data() + extension.data_offset;
    const char* end = at + extension.size;
    CachedTree& root = cached.emplace();
    if (!read_cached_tree(at, end, root, 0) || at != end || !root.name.empty()) return std::nullopt;
  }

  auto odb = acquire(git_repository_odb, repo);
  if (!odb) return std::nullopt;
  TreeWriter writer(*facts, odb->get());
  const auto id = writer.write(0, facts->entries.size(), 0, cached ? &*cached : nullptr, 0);
  git_error_clear();
  return id;
}

}  // namespace ruvo::git
