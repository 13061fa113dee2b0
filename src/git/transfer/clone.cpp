#include "git/transfer/clone.hpp"

#include <git2.h>

#include <sys/stat.h>
#include <unicode/utf8.h>

#include <cerrno>

#include <fmt/core.h>

#include "git/libgit2_setup.hpp"
#include "git/transfer/credentials.hpp"
#include "git/transfer/fetch.hpp"
#include "git/handles.hpp"
#include "git/remote_url.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::git {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_reserved_character(UChar32 c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' ||
         c == '\\' || c == '|' || c == '?' || c == '*';
}

std::string replace_reserved(std::string_view name) {
  std::string out;
  text::for_each_code_point(name, [&](int32_t c, std::string_view character) {
    if (c >= 0 && is_reserved_character(c)) {
      out += '_';
    } else {
      out.append(character);
    }
  });
  return out;
}

bool is_device_name(std::string_view name) {
  const std::string first = text::ascii_lower(name.substr(0, name.find('.')));
  if (first == "con" || first == "prn" || first == "aux" || first == "nul") return true;
  return first.size() == 4 && (first.starts_with("com") || first.starts_with("lpt")) && first[3] >= '1' && first[3] <= '9';
}

}  // namespace

std::string clone_folder_name(std::string_view url) {
  std::string_view rest = url;
  // A URL's query and fragment are no part of the repository's name, and often hold a key: they never reach the
  // folder name (nor, through it, the answer).
  if (rest.find("://") != std::string_view::npos) rest = rest.substr(0, rest.find_first_of("?#"));
  while (ends_with(rest, "/")) rest.remove_suffix(1);
  while (ends_with(rest, ".git")) rest.remove_suffix(4);
  if (auto slash = rest.rfind('/'); slash != std::string_view::npos) rest = rest.substr(slash + 1);
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(colon + 1);

  std::string name;
  if (!rest.empty()) {
    name = text::trim(replace_reserved(rest));
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  }
  if (name.empty() || name == "." || name == "..") name = "cloned-repo";
  if (is_device_name(name)) name = "_" + name;
  return name;
}

ruvo::Result<std::filesystem::path, std::string> reserve_clone_folder(const std::filesystem::path& parent,
                                                                       const std::string& name) {
  for (std::uint64_t attempt = 1;; ++attempt) {
    const std::string candidate = attempt == 1 ? name : fmt::format("{}-{}", name, attempt);
    const auto folder = parent / candidate;
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
    if (errno != EEXIST) return std::unexpected(text::os_error_text(errno));
  }
}

ProgressThrottle::ProgressThrottle(ProgressSink sink, Clock::duration interval)
    : sink_(std::move(sink)), interval_(interval) {}

void ProgressThrottle::report(std::uint64_t received, std::uint64_t total, Clock::time_point now) {
  if (last_sent_ && now - *last_sent_ < interval_) {
    held_.emplace(received, total);
    return;
  }
  held_.reset();
  last_sent_ = now;
  sink_(Json{{"received", received}, {"total", total}});
}

void ProgressThrottle::finish() {
  if (!held_) return;
  const auto [received, total] = *held_;
  held_.reset();
  sink_(Json{{"received", received}, {"total", total}});
}

namespace {

// The local folder a URL names ("/srv/repo", "./repo", "file:///srv/repo"), or none for a network address.
std::optional<std::filesystem::path> local_source(std::string_view url) {
  constexpr std::string_view file_scheme = "file://";
  if (url.substr(0, file_scheme.size()) == file_scheme) return std::filesystem::path(url.substr(file_scheme.size()));
  if (url.find("://") != std::string_view::npos) return std::nullopt;
  const auto colon = url.find(':');
  if (colon != std::string_view::npos && url.substr(0, colon).find('/') == std::string_view::npos) return std::nullopt;
  return std::filesystem::path(url);  // no scheme and no scp-style "host:" prefix
}

}  // namespace

GitResult<void> clone_into_folder(const std::string& url, const std::filesystem::path& folder,
                                  const std::optional<ProviderToken>& token, const ProgressSink& progress) {
  ensure_libgit2_initialised();
  if (auto valid = validate_remote_url(url); !valid) return std::unexpected(GitError::plain(valid.error()));
  if (url.find('\0') != std::string::npos || folder.native().find('\0') != std::string::npos) {
    return std::unexpected(GitError::plain(kNulByteSentence));
  }
  // A local source that did not exist names the folder just reserved for it: libgit2 would clone that empty folder
  // into itself and report success.
  if (auto source = local_source(url)) {
    std::error_code ec;
    if (std::filesystem::equivalent(*source, folder, ec)) {
      return std::unexpected(GitError{fmt::format("could not find repository at '{}'", url), GIT_ENOTFOUND,
                                      GIT_ERROR_REPOSITORY});
    }
  }

  // Without configuration the credential helpers are simply not asked.
  auto config = acquire(git_config_open_default);
  auto remote = make_remote_callbacks(config ? std::move(*config) : ConfigPtr(), token);
  // A failing sink never cancels the transfer (the callbacks swallow it), nor the final report.
  ProgressThrottle throttle([&progress](const Json& payload) {
    try {
      progress(payload);
    } catch (...) {
    }
  });
  if (progress) {
    remote.observe_transfer_progress([&throttle](const git_indexer_progress& stats) {
      throttle.report(stats.received_objects, stats.total_objects);
    });
  }

  git_clone_options options;
  git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION);
  options.bare = 0;
  options.local = GIT_CLONE_LOCAL_AUTO;
  options.fetch_opts = transfer_fetch_options(remote, false);

  git_repository* raw = nullptr;
  const int rc = git_clone(&raw, url.c_str(), folder.c_str(), &options);
  const RepositoryPtr cloned(raw);
  if (progress) throttle.finish();
  // A refusal by our credential callback explains the failure better than libgit2's last error.
  if (rc < 0) return std::unexpected(remote.credentials().take_error(rc));
  return {};
}

}  // namespace ruvo::git
