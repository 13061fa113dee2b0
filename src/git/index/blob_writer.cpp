#include "git/index/blob_writer.hpp"

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <unordered_map>
#include <utility>

#include "git/buffers.hpp"
#include "git/object_id.hpp"
#include "base/result.hpp"

namespace ruvo::git {
namespace {

// Above the repository's own backends (packs 2, loose objects 1), so the index's check asks it first.
constexpr int kRememberedPriority = 1000;

// A backend of the repository's object database that knows the blobs stored in this call, and only their headers.
struct RememberedBlobs {
  git_odb_backend parent;  // first: libgit2 hands the backend's functions a pointer to it
  std::unordered_map<git_oid, std::size_t, OidHash, OidEqual>* sizes;
};

RememberedBlobs* remembered(git_odb_backend* backend) { return reinterpret_cast<RememberedBlobs*>(backend); }

int remembered_read_header(std::size_t* size, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
  const auto& sizes = *remembered(backend)->sizes;
  const auto found = sizes.find(*id);
  if (found == sizes.end()) return GIT_ENOTFOUND;
  *size = found->second;
  *type = GIT_OBJECT_BLOB;
  return 0;
}

int remembered_exists(git_odb_backend* backend, const git_oid* id) {
  return remembered(backend)->sizes->contains(*id) ? 1 : 0;
}

void remembered_free(git_odb_backend* backend) {
  RememberedBlobs* blobs = remembered(backend);
  delete blobs->sizes;
  delete blobs;
}

// Whether loose objects are synced to disk as they are written: libgit2's own loose backend takes
// core.fsyncObjectFiles (libgit2's global fsync setting applies to every file it writes either way).
int fsync_object_files(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) {
    git_error_clear();
    return 0;
  }
  const ConfigPtr config(raw);
  int value = 0;
  if (git_config_get_bool(&value, config.get(), "core.fsyncObjectFiles") != 0) {
    git_error_clear();
    return 0;
  }
  return value;
}

// Hands `backend` to `odb`, which frees it from then on, even when adding it fails.
GitResult<void> add_backend(git_odb* odb, OdbBackendPtr backend, int priority) {
  if (int rc = git_odb_add_backend(odb, backend.get(), priority); rc < 0) return failure(rc);
  (void)backend.release();
  return {};
}

}  // namespace

struct BlobWriter::State {
  OdbPtr odb;    // the repository's
  OdbPtr packs;  // the repository's packs as they were when the writer opened, never scanned again
  OdbBackendPtr loose;
  std::unordered_map<git_oid, std::size_t, OidHash, OidEqual>* sizes = nullptr;  // held by the remembering backend
};

BlobWriter::BlobWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
BlobWriter::BlobWriter(BlobWriter&&) noexcept = default;
BlobWriter& BlobWriter::operator=(BlobWriter&&) noexcept = default;
BlobWriter::~BlobWriter() = default;

GitResult<BlobWriter> BlobWriter::open(git_repository* repo) {
  auto state = std::make_unique<State>();
  RUVO_ASSIGN_OR_RETURN(odb, acquire(git_repository_odb, repo));
  state->odb = std::move(*odb);
  Buf objects;
  if (int rc = git_repository_item_path(&objects.buf, repo, GIT_REPOSITORY_ITEM_OBJECTS); rc < 0) return failure(rc);
  const std::string folder(objects.view());

  RUVO_ASSIGN_OR_RETURN(packs, acquire(git_odb_new));
  state->packs = std::move(*packs);
  RUVO_ASSIGN_OR_RETURN(pack_backend, acquire(git_odb_backend_pack, folder.c_str()));
  RUVO_RETURN_IF_ERROR(add_backend(state->packs.get(), std::move(*pack_backend), 1));

  RUVO_ASSIGN_OR_RETURN(loose, acquire(git_odb_backend_loose, folder.c_str(), -1, fsync_object_files(repo), 0u, 0u));
  state->loose = std::move(*loose);

  auto blobs = std::make_unique<RememberedBlobs>();
  if (int rc = git_odb_init_backend(&blobs->parent, GIT_ODB_BACKEND_VERSION); rc < 0) return failure(rc);
  blobs->sizes = new std::unordered_map<git_oid, std::size_t, OidHash, OidEqual>();
  blobs->parent.read_header = remembered_read_header;
  blobs->parent.exists = remembered_exists;
  blobs->parent.free = remembered_free;
  state->sizes = blobs->sizes;
  RUVO_RETURN_IF_ERROR(add_backend(state->odb.get(), OdbBackendPtr(&blobs.release()->parent), kRememberedPriority));
  return BlobWriter(std::move(state));
}

GitResult<git_oid> BlobWriter::store(std::string_view content) {
  git_oid id;
  if (int rc = git_odb_hash(&id, content.data(), content.size(), GIT_OBJECT_BLOB); rc < 0) return failure(rc);
  if (state_->sizes->contains(id)) return id;
  if (git_odb_exists_ext(state_->packs.get(), &id, GIT_ODB_LOOKUP_NO_REFRESH) == 1) {
    // Packed already: git_odb_write finds it there and only freshens the pack.
    git_oid written;
    if (int rc = git_odb_write(&written, state_->odb.get(), content.data(), content.size(), GIT_OBJECT_BLOB);
        rc < 0) {
      return failure(rc);
    }
  } else {
    git_odb_backend* loose = state_->loose.get();
    // A loose object already stored is freshened (its time touched), as git does; otherwise it is written. One only
    // in another repository's objects (alternates) gets a loose copy here, which is harmless.
    if (loose->freshen(loose, &id) != 0) {
      git_error_clear();
      if (int rc = loose->write(loose, &id, content.data(), content.size(), GIT_OBJECT_BLOB); rc < 0) {
        return failure(rc);
      }
    }
  }
  state_->sizes->emplace(id, content.size());
  return id;
}

}  // namespace ruvo::git
