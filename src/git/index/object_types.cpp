/*
 * Finds an object's type from its id while reading only headers. A lookup asks the mapped packs
 * first and, when none holds the id, inflates the start of the loose file through one zlib stream
 * that all calls share. Failures on the loose path come back as an empty answer, not as an error,
 * so the caller needs another way to ask.
 */
#include "git/index/object_types.hpp"

#include <git2.h>

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/file_io.hpp"

namespace ruvo::git {

StoredObjectTypes::StoredObjectTypes(const std::string& objects_dir)
    : objects_fd_(::open(objects_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
      packs_(std::make_unique<MappedPacks>(objects_dir)),
      inflater_(std::make_unique<z_stream>()) {
  // make_unique zeroes the z_stream, so zlib sees null allocator hooks and uses its own.
  inflater_ready_ = inflateInit(inflater_.get()) == Z_OK;
}

StoredObjectTypes::~StoredObjectTypes() {
  if (inflater_ready_) inflateEnd(inflater_.get());
}

std::optional<git_object_t> StoredObjectTypes::type_of(const git_oid& id) const {
  if (!inflater_ready_) return std::nullopt;
  // Packs first, as libgit2 asks its backends.
  if (const auto entry = packs_->find(id)) return packs_->type_at(*entry);
  return loose_type(id);
}

// A loose object: zlib data beginning "<type> <size>" NUL.
std::optional<git_object_t> StoredObjectTypes::loose_type(const git_oid& id) const {
  std::array<char, GIT_OID_HEXSZ + 1> hex{};
  git_oid_tostr(hex.data(), hex.size(), &id);
  std::array<char, GIT_OID_HEXSZ + 2> path{};  // "xx/yyyy..." below the object folder
  std::memcpy(path.data(), hex.data(), 2);
  path[2] = '/';
  // The 2 + 1 + 38 characters leave the last of the 42 zeroed bytes as the terminator openat
  // needs.
  std::memcpy(path.data() + 3, hex.data() + 2, GIT_OID_HEXSZ - 2);
  if (objects_fd_.get() < 0) return std::nullopt;
  const platform::UniqueFd fd(::openat(objects_fd_.get(), path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::array<unsigned char, 1024> compressed{};
  const ssize_t length = ::pread(fd.get(), compressed.data(), compressed.size(), 0);
  // The previous call usually stopped in the middle of its stream, so the inflater is reset before
  // new input.
  if (length <= 0 || inflateReset(inflater_.get()) != Z_OK) return std::nullopt;
  std::array<char, 64> out{};
  inflater_->next_in = compressed.data();
  inflater_->avail_in = static_cast<uInt>(length);
  inflater_->next_out = reinterpret_cast<unsigned char*>(out.data());
  inflater_->avail_out = static_cast<uInt>(out.size());
  // An object longer than the 64-byte buffer fills it and gives Z_OK; a shorter one can reach
  // Z_STREAM_END.
  const int rc = inflate(inflater_.get(), Z_SYNC_FLUSH);
  if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
  const std::string_view header(out.data(), out.size() - inflater_->avail_out);
  const std::size_t nul = header.find('\0');
  const std::size_t space = header.find(' ');
  if (nul == std::string_view::npos || space == std::string_view::npos || space > nul) return std::nullopt;
  // For "blob 12" and its NUL, space is 4 and nul is 7, so this takes the 2 characters "12".
  const std::string_view size = header.substr(space + 1, nul - space - 1);
  if (size.empty() || size.size() > 18 || size.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view type = header.substr(0, space);
  if (type == "blob") return GIT_OBJECT_BLOB;
  if (type == "tree") return GIT_OBJECT_TREE;
  if (type == "commit") return GIT_OBJECT_COMMIT;
  if (type == "tag") return GIT_OBJECT_TAG;
  return std::nullopt;
}

}  // namespace ruvo::git
