/*
 * Keeps one random identifier in a small text file and hands back the stored value on later calls.
 * A call prepares a candidate, then tries to create the file exclusively: the winner writes its
 * candidate, while a caller that finds the file present reads and validates what is stored. A
 * process-wide mutex covers both the write and the read. Failures come back as text.
 */
#include "updates/install_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/app_data_dir.hpp"
#include "platform/file_io.hpp"
#include "base/text.hpp"
#include "updates/update_crypto.hpp"

namespace ruvo::updates {
namespace {

std::unexpected<std::string> os_failure(int error_number) {
  return std::unexpected(text::os_error_text(error_number));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lead bytes C0 and C1 could only begin overlong forms, and F5 upward would pass U+10FFFF, so
// neither range gets a length. Empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (b0 < 0x80) length = 1;
    else if (b0 >= 0xC2 && b0 <= 0xDF) length = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) length = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4) length = 4;
    else return false;
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    // The second byte rules out what the length can't: E0 80 80 is overlong, ED A0 80 is the
    // surrogate U+D800, and F4 90 80 80 lies above U+10FFFF.
    if (length == 3) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return false;
    } else if (length == 4) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return false;
    }
    i += length;
  }
  return true;
}

// The masks on bytes 6 and 8 set the UUID version and variant bits: FF becomes 4F in byte 6 and BF
// in byte 8. The 32 digits are then cut 8-4-4-4-12.
Result<std::string> new_identity() {
  auto bytes = secure_random_bytes(16);
  if (!bytes) return std::unexpected(std::string("Could not generate install identity"));
  (*bytes)[6] = static_cast<std::uint8_t>(((*bytes)[6] & 0x0F) | 0x40);
  (*bytes)[8] = static_cast<std::uint8_t>(((*bytes)[8] & 0x3F) | 0x80);
  std::string hex = encode_hex(*bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Result<std::string> read_identity(const std::filesystem::path& file) {
  auto content = platform::read_whole_file(file.string());
  if (!content) return os_failure(content.error().value());
  if (!valid_utf8(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  std::string_view id(*content);
  while (!id.empty() && is_blank(id.front())) id.remove_prefix(1);
  while (!id.empty() && is_blank(id.back())) id.remove_suffix(1);
  bool valid = id.size() == 36;
  for (const char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    valid = valid && (hex || c == '-');
  }
  if (!valid) return std::unexpected(std::string("Invalid installation identity"));
  return std::string(id);
}

// Orders first-time creation inside this process, so a reader never meets a file another thread is still writing.
std::mutex& creation_mutex() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* mutex = new std::mutex();
  return *mutex;
}

}  // namespace

Result<std::string> load_or_create_install_id(const std::filesystem::path& file) {
  if (!file.has_parent_path() || file.filename().empty()) {
    return std::unexpected(std::string("Invalid install identity path"));
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return os_failure(ec.value());
  // Made before the file is opened, so a failing random source leaves no empty file behind. The
  // value is dropped when a file already exists.
  RUVO_ASSIGN_OR_RETURN(identity, new_identity());

  std::lock_guard lock(creation_mutex());
  // O_EXCL makes the existence test and the creation one step, so an existing identity can't be
  // truncated. EEXIST is the normal case after the first call.
  auto created = platform::open_file(file.string(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (created) {
    std::error_code failed = platform::write_all(created->get(), *identity);
    // The file is closed even after a failed write, and the write's error wins over the close's.
    if (const std::error_code closed = created->close(); !failed) failed = closed;
    if (failed) {
      // A half-written identity would be refused forever after: remove it so the next call starts again.
      ::unlink(file.c_str());
      return os_failure(failed.value());
    }
    return identity;
  }
  if (created.error().value() != EEXIST) return os_failure(created.error().value());
  return read_identity(file);
}

Result<std::string> installation_identity() {
  RUVO_ASSIGN_OR_RETURN(folder, platform::app_data_directory());
  return load_or_create_install_id(*folder / kInstallIdFileName);
}

}  // namespace ruvo::updates
