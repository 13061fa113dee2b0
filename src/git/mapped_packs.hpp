#pragma once
// The packs of the repository's own object folder, mapped whole and read without libgit2: an id's entry through the
// version 2 index, an entry's type from its header (following deltas to their base), and whole objects inflated and
// rebuilt from their deltas. libgit2 takes every pack read behind its locks, allocates each object anew and inflates
// into a buffer of the object's exact size, which keeps zlib on its slow path for small objects; for a walk through
// hundreds of thousands of commits that is most of the time. Only a sure answer is given: an object no mapped pack
// lists, or anything unusual on the way, is left to libgit2.
#include <git2.h>

struct z_stream_s;

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ruvo::git {

class MappedPacks {
 public:
  // Maps the version 2 indexes in `<objects_dir>/pack` whose pack files agree with them (as libgit2 checks when it
  // opens a pack). A folder that cannot be read gives packs that list nothing.
  explicit MappedPacks(const std::string& objects_dir);
  ~MappedPacks();
  // Another reader of the same maps, with an inflater and a cache of its own: for a second thread, without mapping
  // the files again (the maps are only read once made; a reader serves one thread at a time).
  std::unique_ptr<MappedPacks> sharing_maps() const;
  MappedPacks(const MappedPacks&) = delete;
  MappedPacks& operator=(const MappedPacks&) = delete;

  struct Entry {
    std::size_t pack = 0;
    std::uint64_t offset = 0;
  };

  // Not thread-safe: one inflater and one cache of delta bases serve every call.
  // The entry of the first pack that lists `id`, as libgit2 asks its packs.
  std::optional<Entry> find(const git_oid& id) const;
  // The entry's type when the entry and every delta base up to a whole object read cleanly; the first delta's data
  // must begin with its readable sizes, which libgit2 inflates for the object's size.
  std::optional<git_object_t> type_at(const Entry& entry) const;
  // The entry's whole object into `out` (its type answered) when it and every delta base inflate and apply cleanly.
  std::optional<git_object_t> read_at(const Entry& entry, std::string& out) const;

 private:
  struct Pack;
  struct Base;
  bool inflate_at(const Pack& pack, std::uint64_t at, std::size_t size, std::string& out) const;

  using Packs = std::vector<std::unique_ptr<Pack>>;
  explicit MappedPacks(std::shared_ptr<const Packs> maps);

  std::shared_ptr<const Packs> maps_;
  std::unique_ptr<z_stream_s> inflater_;
  bool inflater_ready_ = false;
  mutable std::vector<Base> bases_;  // recent delta bases by entry, so that a chain is inflated once
  mutable std::vector<std::uint64_t> chain_;  // the delta entries of the object being read
  mutable std::string delta_;
  mutable std::string scratch_;
};

}  // namespace ruvo::git
