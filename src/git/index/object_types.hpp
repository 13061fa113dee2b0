#pragma once
// The type of objects stored in the repository's own object folder: in packs, read from the pack entries' headers
// (following delta entries to their base, `MappedPacks`); loose, from the inflated header. libgit2 answers the same through
// git_odb_read_header, but takes every pack read behind its locks and the size of each delta on the way, and reads
// a loose object's first kilobyte through more calls; for thousands of objects with deep delta chains that is most
// of a commit's checks. Only a sure answer is given: an object this reader does not find, or anything unusual on
// the way, is left to libgit2.
#include <git2.h>

struct z_stream_s;

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/mapped_packs.hpp"
#include "platform/unique_fd.hpp"

namespace ruvo::git {

class StoredObjectTypes {
 public:
  // Maps the version 2 indexes in `<objects_dir>/pack` whose pack files agree with them (as libgit2 checks when it
  // opens a pack). A folder that cannot be read gives a reader that finds nothing.
  explicit StoredObjectTypes(const std::string& objects_dir);
  ~StoredObjectTypes();
  StoredObjectTypes(const StoredObjectTypes&) = delete;
  StoredObjectTypes& operator=(const StoredObjectTypes&) = delete;

  // Not thread-safe (one inflater serves every call).
  // The object's type when a pack holds it and its entry (and every delta base up to a whole object) reads cleanly,
  // or when no pack holds it and its loose file's header reads cleanly.
  std::optional<git_object_t> type_of(const git_oid& id) const;

 private:
  std::optional<git_object_t> loose_type(const git_oid& id) const;

  platform::UniqueFd objects_fd_;  // loose objects are opened below it
  std::unique_ptr<MappedPacks> packs_;
  std::unique_ptr<z_stream_s> inflater_;  // reused for every loose header
  bool inflater_ready_ = false;
};

}  // namespace ruvo::git
