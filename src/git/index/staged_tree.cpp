#include "git/index/staged_tree.hpp"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "git/binary_fields.hpp"
#include "git/buffers.hpp"
#include "git/handles.hpp"
#include "git/index/index_file.hpp"
#include "git/index/object_types.hpp"
#include "git/object_id.hpp"
#include "platform/file_io.hpp"

namespace ruvo::git {
namespace {

constexpr int kMaxDepth = 256;  // deeper folders (or cached trees) take libgit2's route
constexpr std::uint16_t kNameLengthMask = 0x0fff;

constexpr std::uint32_t kModeRegular = 0100644;
constexpr std::uint32_t kModeExecutable = 0100755;
constexpr std::uint32_t kModeSymlink = 0120000;
constexpr std::uint32_t kModeGitlink = 0160000;

// One record of the cache-tree extension: a folder's tree id while its entries are unchanged since it was written.
struct CachedTree {
  std::string_view name;
  bool valid = false;
  std::size_t entries = 0;  // index entries below it, as recorded (only a hint)
  git_oid id{};
  std::vector<CachedTree> children;

  bool children_in_order = true;  // strictly increasing as folders sort in a tree (name + '/'): no duplicates

  // The first child of that name, as libgit2's lookup answers it. Folders are asked for in tree order, so with
  // ordered children the search goes on from `cursor` (one pass over the children for a whole tree).
  const CachedTree* child(std::string_view wanted, std::size_t& cursor) const {
    if (!children_in_order) {
      for (const auto& c : children) {
        if (c.name == wanted) return &c;
      }
      return nullptr;
    }
    while (cursor < children.size() && folder_less(children[cursor].name, wanted)) ++cursor;
    return cursor < children.size() && children[cursor].name == wanted ? &children[cursor] : nullptr;
  }

  // a + '/' < b + '/'
  static bool folder_less(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    if (const int order = a.substr(0, common).compare(b.substr(0, common)); order != 0) return order < 0;
    const auto next = [&](std::string_view s) {
      return s.size() > common ? static_cast<unsigned char>(s[common]) : static_cast<unsigned char>('/');
    };
    return next(a) < next(b);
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
  node.entries = node.valid ? static_cast<std::size_t>(entries) : 0;
  if (node.valid) {
    if (end - at < static_cast<std::ptrdiff_t>(kHashSize)) return false;
    git_oid_fromraw(&node.id, reinterpret_cast<const unsigned char*>(at));
    at += kHashSize;
  }
  for (int i = 0; i < subtrees; ++i) {
    CachedTree& child = node.children.emplace_back();
    if (!read_cached_tree(at, end, child, depth + 1)) return false;
    if (child.name.empty() || child.name.find('/') != std::string_view::npos) return false;
    if (i > 0 && !CachedTree::folder_less(node.children[i - 1].name, child.name)) node.children_in_order = false;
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

// One entry of a tree to be written: a file, a tree taken from the cache, or a tree written before this one.
struct TreeItem {
  std::uint32_t mode = 0;
  std::string_view name;
  git_oid id{};
  std::size_t built = kNotBuilt;  // the index of a planned tree whose id this item takes

  static constexpr std::size_t kNotBuilt = static_cast<std::size_t>(-1);
};

// An object a tree refers to, which must exist with this type (as libgit2's tree builder checks).
struct ObjectCheck {
  git_oid id;
  git_object_t type;
};

// The trees to write, children before their parents, and the objects they name that must be checked first.
class TreePlan {
 public:
  explicit TreePlan(const IndexFileFacts& facts) : facts_(facts) {}

  // The tree of entries [begin, end), which all start with the same folder prefix of `prefix` bytes: its id when the
  // cache still names it, else the index of its planned tree. False for what the route leaves to libgit2.
  bool plan(std::size_t begin, std::size_t end, std::size_t prefix, const CachedTree* cached, int depth,
            TreeItem& out) {
    if (cached != nullptr && cached->valid) {
      out.id = cached->id;
      return true;
    }
    if (depth > kMaxDepth) return false;
    std::vector<TreeItem> items;
    std::vector<std::string_view> files;  // names of this folder's entries so far, in order
    std::size_t cursor = 0;                // into the cached tree's children
    for (std::size_t i = begin; i < end;) {
      const IndexFileEntry& entry = facts_.entries[i];
      const std::string_view path = facts_.name(entry);
      const std::string_view rest = path.substr(prefix);
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        if (entry.mode != kModeGitlink) checks.push_back({entry.id, GIT_OBJECT_BLOB});
        items.push_back({entry.mode, rest, entry.id});
        files.push_back(rest);
        ++i;
        continue;
      }
      const std::string_view folder = rest.substr(0, slash);
      // A file and a folder of the same name cannot both be written into one tree.
      if (std::binary_search(files.begin(), files.end(), folder)) return false;
      const std::string_view folder_prefix = path.substr(0, prefix + slash + 1);
      const CachedTree* child = cached != nullptr ? cached->child(folder, cursor) : nullptr;
      const std::size_t next = folder_end(i, end, folder_prefix, child);
      TreeItem& item = items.emplace_back();
      item.mode = 040000;
      item.name = folder;
      if (!plan(i, next, folder_prefix.size(), child, depth + 1, item)) return false;
      if (item.built == TreeItem::kNotBuilt) checks.push_back({item.id, GIT_OBJECT_TREE});
      i = next;
    }
    out.built = trees.size();
    trees.push_back(std::move(items));
    return true;
  }

  std::vector<std::vector<TreeItem>> trees;
  std::vector<ObjectCheck> checks;

 private:
  bool in_folder(std::size_t i, std::string_view folder_prefix) const {
    return facts_.name(facts_.entries[i]).starts_with(folder_prefix);
  }

  // The end of the entries below `folder_prefix` that start at `begin`. A cached tree's entry count, when it fits
  // the entries around it, saves comparing every name; the entries are sorted, so a folder's are contiguous.
  std::size_t folder_end(std::size_t begin, std::size_t end, std::string_view folder_prefix,
                         const CachedTree* cached) const {
    if (cached != nullptr && cached->entries > 0 && cached->entries <= end - begin) {
      const std::size_t guess = begin + cached->entries;
      if (in_folder(guess - 1, folder_prefix) && (guess == end || !in_folder(guess, folder_prefix))) return guess;
    }
    std::size_t next = begin + 1;
    while (next < end && in_folder(next, folder_prefix)) ++next;
    return next;
  }

  const IndexFileFacts& facts_;
};

bool has_type(git_odb* odb, const ObjectCheck& check) {
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, odb, &check.id) < 0) {
    git_error_clear();
    return false;
  }
  return type == check.type;
}

// Every object exists with its type. Our own reader answers for clean pack entries and loose files, libgit2 for
// anything else. (Split over threads sharing libgit2's object database, the checks took longer: it takes its pack
// reads behind one lock.)
bool all_objects_valid(git_repository* repo, git_odb* odb, const std::vector<ObjectCheck>& checks) {
  Buf objects_dir;
  if (git_repository_item_path(&objects_dir, repo, GIT_REPOSITORY_ITEM_OBJECTS) < 0) {
    git_error_clear();
    return false;
  }
  std::string objects(objects_dir.view());
  while (objects.size() > 1 && objects.back() == '/') objects.pop_back();
  const StoredObjectTypes packed(objects);
  return std::all_of(checks.begin(), checks.end(), [&](const ObjectCheck& c) {
    const auto type = packed.type_of(c.id);
    return (type && *type == c.type) || has_type(odb, c);
  });
}

void append_item(std::string& bytes, const TreeItem& item) {
  std::array<char, 8> octal{};
  const auto written = std::to_chars(octal.data(), octal.data() + octal.size(), item.mode, 8);
  bytes.append(octal.data(), written.ptr);
  bytes.push_back(' ');
  bytes.append(item.name);
  bytes.push_back('\0');
  bytes.append(reinterpret_cast<const char*>(item.id.id), kHashSize);
}

// The planned trees' ids in order (children first), stored in `odb` when one is given; answers the last one's id,
// the root's.
std::optional<git_oid> finish_trees(git_odb* odb, std::vector<std::vector<TreeItem>>& trees) {
  std::vector<git_oid> ids(trees.size());
  std::string bytes;
  // Ids only compared (git stores the trees itself, with its own checks): see ObjectHasher.
  ObjectHasher hasher;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    bytes.clear();
    for (TreeItem& item : trees[t]) {
      if (item.built != TreeItem::kNotBuilt) item.id = ids[item.built];
      append_item(bytes, item);
    }
    if (odb == nullptr) {
      if (!hasher.id_of("tree", bytes, ids[t])) return std::nullopt;
      continue;
    }
    if (git_odb_write(&ids[t], odb, bytes.data(), bytes.size(), GIT_OBJECT_TREE) < 0) {
      git_error_clear();
      return std::nullopt;
    }
  }
  return ids.back();
}

// The whole index file in one read (it is large: about 80 bytes an entry), in pages of its own.
std::optional<platform::PageBytes> read_index_file(const std::string& path) {
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 32) return std::nullopt;
  return platform::read_exactly_into_pages(fd->get(), static_cast<std::size_t>(st.st_size));
}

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

enum class TreeOutcome { stored, hashed_only };

std::optional<git_oid> staged_tree(git_repository* repo, TreeOutcome outcome) {
  if (git_repository_is_bare(repo) || ignores_case(repo)) return std::nullopt;
  Buf index_path;
  if (git_repository_item_path(&index_path, repo, GIT_REPOSITORY_ITEM_INDEX) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  const auto bytes = read_index_file(std::string(index_path.view()));
  if (!bytes) return std::nullopt;
  // libgit2 refuses an index whose checksum is wrong; the sum is taken beside the parsing.
  bool checksum_ok = false;
  std::jthread checksum([&] { checksum_ok = index_checksum_matches(bytes->view()); });
  auto checksum_matched = [&] {
    checksum.join();
    return checksum_ok;
  };
  const auto facts = parse_index_file(bytes->view());
  if (!facts || facts->version > 3 || facts->has_required_extension || !entries_are_plain(*facts)) {
    return std::nullopt;
  }

  std::optional<CachedTree> cached;
  for (const auto& extension : facts->extensions) {
    const std::string_view signature(extension.signature.data(), extension.signature.size());
    if (signature == "REUC" || signature == "NAME") return std::nullopt;  // read (and checked) by libgit2
    if (signature != "TREE") continue;
    if (cached) return std::nullopt;
    const char* at = bytes->view().data() + extension.data_offset;
    const char* end = at + extension.size;
    CachedTree& root = cached.emplace();
    if (!read_cached_tree(at, end, root, 0) || at != end || !root.name.empty()) return std::nullopt;
  }

  TreePlan plan(*facts);
  TreeItem root;
  if (!plan.plan(0, facts->entries.size(), 0, cached ? &*cached : nullptr, 0, root)) return std::nullopt;
  if (!checksum_matched()) return std::nullopt;
  if (root.built == TreeItem::kNotBuilt) return root.id;  // the cached root, as libgit2 answers it unchecked
  if (outcome == TreeOutcome::hashed_only) return finish_trees(nullptr, plan.trees);

  auto odb = acquire(git_repository_odb, repo);
  if (!odb) {
    git_error_clear();
    return std::nullopt;
  }
  // Everything is checked before the first tree is stored, so a refusal leaves the object database as it was.
  if (!all_objects_valid(repo, odb->get(), plan.checks)) return std::nullopt;
  return finish_trees(odb->get(), plan.trees);
}

}  // namespace

std::optional<git_oid> write_staged_tree(git_repository* repo) { return staged_tree(repo, TreeOutcome::stored); }

std::optional<git_oid> staged_tree_id(git_repository* repo) { return staged_tree(repo, TreeOutcome::hashed_only); }

}  // namespace ruvo::git
