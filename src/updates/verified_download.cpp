/*
 * Downloads a release, checks it against its signed size and SHA-256, and remembers where it was
 * saved. download_verified_update picks the distributor or the public catalog; either route asks
 * the user for a destination, then confirms that the offer still holds before calling
 * save_verified_artifact. That function streams the body into a PartialFile beside the
 * destination, hashing as it writes, and renames it into place only once size and digest match.
 * The saved path is shared with saved_download_folder under a mutex.
 */
#include "updates/verified_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/file_io.hpp"
#include "platform/save_panel.hpp"
#include "runtime/shutdown_signal.hpp"
#include "base/text.hpp"
#include "updates/distributor_config.hpp"
#include "updates/install_identity.hpp"
#include "updates/public_catalog.hpp"
#include "updates/release_check.hpp"

namespace ruvo::updates {
namespace {

std::unexpected<std::string> download_os_failure(int error_number) {
  return std::unexpected(text::os_error_text(error_number));
}

// Where the last verified download was saved; kept for the process's lifetime.
struct SavedDownload {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

SavedDownload& saved_download() {
  static SavedDownload saved;
  return saved;
}

// The new file beside the destination, removed when the object goes unless it was renamed into place.
class PartialFile {
 public:
  // Using the destination's own folder lets the later rename replace the destination in one step,
  // without a copy between file systems. For app.bin the name is .app.bin.part- followed by 12
  // hexadecimal digits from 6 random bytes.
  static Result<PartialFile> create_beside(const std::filesystem::path& destination) {
    const std::filesystem::path folder = destination.parent_path();
    // Appended in place: g++ 12 at -O3 misreads `"." + string` as an overlapping copy (-Wrestrict).
    std::string stem = ".";
    stem += destination.filename().string();
    stem += ".part-";
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto suffix = secure_random_bytes(6);
      if (!suffix) return std::unexpected(std::string("Could not name the download's temporary file"));
      const std::filesystem::path path = folder / (stem + encode_hex(*suffix));
      // O_EXCL makes the open fail unless it creates the file, so an existing file or link is not
      // reused.
      auto fd = platform::open_file(path.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
      if (fd) return PartialFile(path, std::move(*fd));
      // Only a name already taken is worth another try with a new suffix; other errors are
      // returned at once.
      if (fd.error().value() != EEXIST) return download_os_failure(fd.error().value());
    }
    return download_os_failure(EEXIST);
  }

  // The moved-from object is marked as kept; otherwise its destructor would unlink the file that
  // the new object now owns.
  PartialFile(PartialFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), kept_(std::exchange(other.kept_, true)) {}
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile() {
    fd_.reset();
    if (!kept_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }

  // Synchronises, closes and renames the file over `destination`, then synchronises the folder.
  Result<void> keep_as(const std::filesystem::path& destination) {
    // The data is synchronised before the rename so that a crash does not leave the destination's
    // name on half-written contents. Closing also comes first, as it can report a late write
    // error.
    if (::fsync(fd_.get()) != 0) return download_os_failure(errno);
    if (const std::error_code closed = fd_.close()) return download_os_failure(closed.value());
    if (::rename(path_.c_str(), destination.c_str()) != 0) return download_os_failure(errno);
    // From here path_ no longer names the file. After an earlier failure the flag stays false and
    // the destructor removes the partial file.
    kept_ = true;
    platform::sync_directory(destination.parent_path().string());
    return {};
  }

 private:
  PartialFile(std::filesystem::path path, platform::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  platform::UniqueFd fd_;
  bool kept_ = false;
};

Result<Sha256Digest> signed_digest(std::string_view hex) {
  RUVO_ASSIGN_OR_RETURN(bytes, decode_hex(hex));
  // decode_hex accepts any even length, so exactly 64 digits must be insisted on before copying
  // into the fixed array.
  if (bytes->size() != 32) return std::unexpected(std::string(kInvalidHex));
  Sha256Digest digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

Result<std::string> choose_destination() {
  auto panel = platform::installed_save_panel();
  if (!panel) return std::unexpected(std::string("No save dialog is available in this mode"));
  auto chosen = panel->choose_save_path(kSavePanelTitle);
  if (!chosen) return std::unexpected(std::string("Download cancelled"));
  return *chosen;
}

Result<std::string> download_from_distributor() {
  RUVO_ASSIGN_OR_RETURN(config, load_distributor_config());
  RUVO_ASSIGN_OR_RETURN(install_id, installation_identity());
  RUVO_ASSIGN_OR_RETURN(payload, check_signed_release(*config, *install_id));
  // Tested before the dialog so that the user is not asked to choose a place for nothing.
  if (!payload->result.update_available) return std::unexpected(std::string("No update available"));

  RUVO_ASSIGN_OR_RETURN(destination, choose_destination());
  // The user may have taken their time: the signed answer must still hold.
  RUVO_ASSIGN_OR_RETURN(now, unix_time_seconds());
  // The expiry second itself is already too late: with expires_at at 1000, a clock of 999 passes
  // and 1000 is refused.
  if (!payload->result.update_available || *now >= payload->expires_at) {
    return std::unexpected(std::string("Update unavailable or check expired"));
  }
  // The payload record lets both of these be absent, so each is tested before it is dereferenced.
  if (!payload->result.artifact) return std::unexpected(std::string("Missing artifact"));
  if (!payload->download_path) return std::unexpected(std::string("Missing download path"));
  RUVO_ASSIGN_OR_RETURN(url, config->artifact_url(*payload->download_path));
  RUVO_ASSIGN_OR_RETURN(digest, signed_digest(payload->result.artifact->sha256));

  platform::HttpRequest request;
  request.url = std::move(*url);
  RUVO_RETURN_IF_ERROR(apply_gateway_token(request, *config));
  const TransferTexts texts{"Artifact hash/size does not match signed metadata", [](long status) {
                              return fmt::format("Artifact returned HTTP {}", platform::status_text(status));
                            }};
  return save_verified_artifact(config->client, std::move(request), *destination,
                                SignedArtifact{payload->result.artifact->size_bytes, *digest}, texts);
}

Result<std::string> download_from_public_catalog() {
  RUVO_ASSIGN_OR_RETURN(first, fetch_public_catalog());
  if (!first->has_value()) return std::unexpected(std::string("No update available"));
  RUVO_ASSIGN_OR_RETURN(destination, choose_destination());
  RUVO_ASSIGN_OR_RETURN(second, fetch_public_catalog());
  // Compares all seven members of Release, so a change made while the dialog was open, even to the
  // path alone, stops the download.
  if (!second->has_value() || **second != **first) {
    return std::unexpected(std::string("Update changed or expired; check again"));
  }
  const Release& release = **second;
  RUVO_ASSIGN_OR_RETURN(digest, signed_digest(release.sha256));
  RUVO_ASSIGN_OR_RETURN(client, build_public_update_client());
  platform::HttpRequest request;
  request.url = std::string(kPublicUpdateOrigin) + release.path;
  const TransferTexts texts{"Artifact differs from signed catalog",
                            [](long) { return std::string("Artifact unavailable; redirects refused"); }};
  return save_verified_artifact(*client, std::move(request), *destination, SignedArtifact{release.size, *digest},
                                texts);
}

}  // namespace

// A failure at any point up to the rename leaves the destination as it was and lets PartialFile
// remove what was written.
Result<std::string> save_verified_artifact(const platform::HttpClient& client, platform::HttpRequest request,
                                           const std::filesystem::path& destination, const SignedArtifact& expected,
                                           const TransferTexts& texts) {
  RUVO_ASSIGN_OR_RETURN(partial, PartialFile::create_beside(destination));

  long status = 0;
  std::uint64_t received = 0;
  bool oversized = false;
  std::error_code write_failure;
  Sha256 hash;
  request.on_head = [&status](const platform::HttpResponse& head) {
    status = head.status;
    return head.status == 200;
  };
  // A transfer may take minutes: quitting the application abandons it (and removes the partial file).
  request.cancelled = [] { return runtime::shutdown_token().stop_requested(); };
  request.on_body = [&](std::string_view piece) {
    // With a signed size of 10 and 8 bytes received, a piece of 2 is accepted, while one of 3
    // makes 11 and ends the transfer.
    received += piece.size();
    if (received > expected.size) {
      oversized = true;  // cut off before the piece is hashed or written
      return false;
    }
    hash.update(piece);
    write_failure = platform::write_all(partial->fd(), piece);
    return !write_failure;
  };
  auto sent = client.send(request);
  // A callback that returns false also makes send fail, so the reasons recorded by the callbacks
  // are tested before the client's own error, which would hide them. Status 0 means that no head
  // arrived, and that case falls through to the transport error.
  if (oversized) return std::unexpected(std::string("Artifact exceeds signed size"));
  if (write_failure) return download_os_failure(write_failure.value());
  if (status != 0 && status != 200) return std::unexpected(texts.bad_status(status));
  if (!sent && sent.error().kind == platform::HttpErrorKind::cancelled) {
    return std::unexpected(std::string("Download stopped because the application is shutting down"));
  }
  if (!sent) return std::unexpected(std::move(sent.error().message));
  // Digests are compared as bytes, so the case of the signed hexadecimal text does not matter.
  if (received != expected.size || hash.finish() != expected.sha256) return std::unexpected(texts.mismatch);
  RUVO_RETURN_IF_ERROR(partial->keep_as(destination));
  {
    // Recorded only after the rename, so saved_download_folder does not name a file that failed
    // its checks.
    std::lock_guard lock(saved_download().mutex);
    saved_download().path = destination;
  }
  return fmt::format("Verified download saved to {}", destination.string());
}

Result<std::filesystem::path> saved_download_folder() {
  std::optional<std::filesystem::path> path;
  {
    // The path is copied under the lock so that the file check below runs without holding it.
    std::lock_guard lock(saved_download().mutex);
    path = saved_download().path;
  }
  if (!path) return std::unexpected(std::string("No verified update has been saved yet"));
  // Not followed: a link put in the file's place since may point anywhere.
  struct stat status {};
  if (::lstat(path->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::unexpected(fmt::format("The saved update is no longer at {}", path->string()));
  }
  return path->parent_path();
}

// A configured distributor is the sole source: its failure is returned as it is, with no fall back
// to the public catalog.
Result<std::string> download_verified_update() {
  return distributor_configured() ? download_from_distributor() : download_from_public_catalog();
}

}  // namespace ruvo::updates
