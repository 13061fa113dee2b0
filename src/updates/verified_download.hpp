#pragma once
// The verified download: the artifact a signed answer describes is saved where the user chooses, and appears under
// that name only once its size and SHA-256 match what was signed.
//
// The body streams into a new file created exclusively beside the chosen one; each piece is counted (the transfer
// stops at the first piece past the signed size), hashed and written. Only after the size and digest match and the
// file has been synchronised is it renamed over the chosen name (so a "Replace" confirmed in the save panel works,
// and an existing file is replaced only by a verified one). On any failure the new file is removed and the chosen
// name is left as it was.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "base/result.hpp"
#include "updates/update_crypto.hpp"

namespace ruvo::updates {

struct SignedArtifact {
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};

struct TransferTexts {
  std::string mismatch;                         // fewer bytes than signed, or another digest
  std::function<std::string(long)> bad_status;  // any status but 200
};

// Sends `request` and saves its verified body at `destination`; "Verified download saved to {destination}".
Result<std::string> save_verified_artifact(const platform::HttpClient& client, platform::HttpRequest request,
                                           const std::filesystem::path& destination, const SignedArtifact& expected,
                                           const TransferTexts& texts);

// download_release_update: a fresh signed check (distributor or public catalog), the save panel, the signed facts
// confirmed again, then the transfer.
Result<std::string> download_verified_update();

// The folder of the file the last verified download of this process saved, for "show in folder": the only local
// place the page may have opened, chosen here and never by the page, and only while that file is still a regular
// file there.
Result<std::filesystem::path> saved_download_folder();

inline constexpr const char* kSavePanelTitle = "Save verified RUVO update";

}  // namespace ruvo::updates
