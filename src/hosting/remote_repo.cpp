/*
 * Turns a git remote's address into a provider, owner and repository name, and checks such names
 * before they enter an API path. parse_remote_url matches the address against each provider's web
 * host with remote_host_is, then builds the result from remote_path_segments. Both read the
 * address as a URL first and try user@host:path when parse_url_parts gives none.
 * resolve_hosted_repo applies this to the open project's remotes, "origin" before the others.
 * Nothing is kept between calls, and parsing accepts names that check_api_segments refuses, so
 * that check is a separate step before a request.
 */
#include "hosting/remote_repo.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

#include "git/git_manager.hpp"
#include "git/providers.hpp"
#include "git/transfer/remotes.hpp"
#include "platform/web_url.hpp"
#include "runtime/runtime.hpp"
#include "base/text.hpp"

namespace ruvo::hosting {
namespace {

constexpr const char* kNoHostedRemote = "No supported GitHub, GitLab, or Bitbucket repository remote is configured";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The parts of an address that reads as a URL; none when it does not (then it may be the scp-like form).
struct UrlParts {
  // None when a non-web scheme has no "//" after it: "github.com:owner/repo" reads as scheme
  // "github.com" with path "owner/repo", so it names no host.
  std::optional<std::string> host;
  std::string path;
};

// "scheme:" with a scheme of a letter then letters, digits, "+", "-" or ".". "git@github.com:x" has none: "@" may not
// stand in a scheme.
std::optional<std::string_view> url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  // A colon at 0 means an empty scheme; finding a colon at all also proves that text[0] exists.
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return text.substr(0, colon);
}

std::optional<UrlParts> parse_url_parts(std::string_view text) {
  const auto scheme = url_scheme(text);
  if (!scheme) return std::nullopt;
  // The parameter `text` does not hide the namespace here: before "::" the lookup considers only
  // namespaces, types and templates.
  const auto lower = text::ascii_lower(*scheme);
  if (lower == "http" || lower == "https" || lower == "ws" || lower == "wss" || lower == "ftp") {
    auto url = platform::parse_web_url(text);
    if (!url) return std::nullopt;
    return UrlParts{url->host, url->path};
  }
  // Other schemes (ssh, git, ...): an authority after "//" whose host is kept as written, then the path.
  auto rest = text.substr(scheme->size() + 1);
  // npos is the largest size_t, so the minimum is the first "?" or "#" present, and npos only when
  // neither is.
  const auto path_end = [](std::string_view s) { return std::min(s.find('?'), s.find('#')); };
  if (!rest.starts_with("//")) {
    const auto end = path_end(rest);
    return UrlParts{std::nullopt, std::string(rest.substr(0, end == std::string_view::npos ? rest.size() : end))};
  }
  rest.remove_prefix(2);
  // The authority is cut off before "@" and ":" are looked for, so those characters in the path
  // cannot be taken for user info or a port.
  auto authority_end = rest.find_first_of("/?#");
  if (authority_end == std::string_view::npos) authority_end = rest.size();
  auto authority = rest.substr(0, authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  const auto bracket = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  // A colon inside brackets belongs to an IPv6 host: "[::1]" has no port, while "[::1]:22" gives
  // host "[::1]" and port 22.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    const auto port = authority.substr(port_colon + 1);
    unsigned value = 0;
    if (!port.empty()) {
      const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (error != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    }
  }
  auto path = rest.substr(authority_end);
  const auto end = path_end(path);
  if (end != std::string_view::npos) path = path.substr(0, end);
  return UrlParts{std::string(host), std::string(path)};
}

// The scp-like form's text after the last "@" (none without one).
std::optional<std::string_view> scp_host_and_path(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return address.substr(at + 1);
}

std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // "<=" lets the last piece through, and start then becomes size + 1 and ends the loop. "a//b/"
  // gives "a" and "b"; an empty path gives no segments.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

// Strips repeated suffixes: "x.git.git" becomes "x". A name of just ".git" becomes empty, which
// check_api_segments later refuses.
std::string without_git_suffix(std::string name) {
  while (name.ends_with(".git")) name.resize(name.size() - 4);
  return name;
}

// Segments after the second are ignored: "/owner/repo.git/extra" gives "owner" and "repo".
std::optional<RemoteRepo> owner_and_name(std::string_view address, ProviderKind provider) {
  auto segments = remote_path_segments(address);
  if (!segments || segments->size() < 2) return std::nullopt;
  return RemoteRepo{(*segments)[0], provider, without_git_suffix((*segments)[1])};
}

// GitLab groups can nest, so the whole path goes into owner: "group/sub/app.git" becomes
// "group/sub/app". Just the last segment loses its suffix.
std::optional<RemoteRepo> gitlab_project(std::string_view address) {
  auto segments = remote_path_segments(address);
  if (!segments || segments->size() < 2) return std::nullopt;
  std::string owner;
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) owner += (*segments)[i] + "/";
  owner += without_git_suffix(segments->back());
  return RemoteRepo{std::move(owner), ProviderKind::gitlab, ""};
}

// Returns a phrase that completes "a segment holds ..." in check_api_segments, or none when the
// segment may be used.
std::optional<std::string> unsafe_segment_reason(std::string_view segment) {
  if (segment.empty()) return "an empty name";
  if (segment == "." || segment == "..") return fmt::format("the name \"{}\"", segment);
  // Unsigned, because where char is signed the bytes of non-ASCII UTF-8 text would be negative and
  // count as control characters.
  for (unsigned char c : segment) {
    if (c < 0x20 || c == 0x7f) return "a control character";
    if (c == ' ') return "white space";
    // The cast back to char makes fmt print the character and not its number.
    if (c == '?' || c == '#' || c == '%' || c == '\\') return fmt::format("the character \"{}\"", static_cast<char>(c));
  }
  // Unicode white space (no-break space, line and paragraph separators, ideographic space, ...) in UTF-8.
  for (std::string_view blank : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                                 "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
                                 "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                 "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (segment.find(blank) != std::string_view::npos) return "white space";
  }
  return std::nullopt;
}

}  // namespace

bool remote_host_is(std::string_view address, std::string_view host) {
  // Once the address parses as a URL, that settles the answer: a URL without a host gives false
  // and is not tried again as the scp-like form.
  if (auto url = parse_url_parts(address)) return url->host && *url->host == host;
  const auto after_at = scp_host_and_path(address);
  if (!after_at) return false;
  const auto colon = after_at->find(':');
  if (colon == std::string_view::npos) return false;
  return text::ascii_lower(after_at->substr(0, colon)) == text::ascii_lower(host);
}

std::optional<std::vector<std::string>> remote_path_segments(std::string_view address) {
  if (auto url = parse_url_parts(address)) {
    // A path without a leading "/" comes from an address with no "//" or with nothing after its
    // host, so it is not split.
    if (!url->path.starts_with('/')) return std::nullopt;
    return split_segments(std::string_view(url->path).substr(1));
  }
  const auto after_at = scp_host_and_path(address);
  if (!after_at) return std::nullopt;
  const auto colon = after_at->find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return split_segments(after_at->substr(colon + 1));
}

std::optional<RemoteRepo> parse_remote_url(std::string_view address) {
  const auto names = [&](ProviderKind kind) { return remote_host_is(address, git::provider_info(kind).web_host); };
  if (names(ProviderKind::github)) return owner_and_name(address, ProviderKind::github);
  if (names(ProviderKind::gitlab)) return gitlab_project(address);
  if (names(ProviderKind::bitbucket)) return owner_and_name(address, ProviderKind::bitbucket);
  return std::nullopt;
}

Result<RemoteRepo> resolve_hosted_repo(const git::GitManager& manager) {
  if (const auto path = manager.current_repo_path()) {
    // Any failure here (no "origin", no address, not a hosted one) is passed over: the other remotes may do.
    if (auto url = git::find_origin_remote_url(*path, "origin")) {
      if (auto repo = parse_remote_url(*url)) return *repo;
    }
  }
  auto remotes = git::load_remotes(manager);
  if (!remotes) return std::unexpected(remotes.error().display());
  std::vector<git::RemoteInfo> others;
  for (auto& remote : *remotes) {
    // "origin" is left out because it was tried above. The name is compared before the move
    // empties the entry.
    if (remote.name != "origin") others.push_back(std::move(remote));
  }
  // Sorting makes the choice independent of the listing order. The comparison is by byte, so "Zed"
  // comes before "alpha".
  std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& remote : others) {
    if (auto repo = parse_remote_url(remote.url)) return *repo;
  }
  return std::unexpected(std::string(kNoHostedRemote));
}

Result<void> check_api_segments(const RemoteRepo& repo) {
  auto segments = split_segments(repo.owner);
  // split_segments drops empty pieces: an owner with doubled, leading or trailing "/" has an empty one.
  const bool empty_piece = repo.owner.empty() || repo.owner.starts_with('/') || repo.owner.ends_with('/') ||
                           repo.owner.find("//") != std::string::npos;
  // Tested on the unsplit owner: once split, "a/b" would look like two acceptable segments and
  // shift the repository name in the request path.
  if (repo.provider != ProviderKind::gitlab && repo.owner.find('/') != std::string::npos) {
    return std::unexpected(fmt::format("The remote's owner \"{}\" cannot be used in a provider request: it holds \"/\"",
                                       text::escape_bytes(repo.owner)));
  }
  // Puts back one empty segment for those the split dropped, so that the loop below refuses the
  // path. At the front, it is the first reason reported.
  if (empty_piece) segments.insert(segments.begin(), "");
  // GitLab leaves repo empty, so adding it there would refuse each GitLab project for an empty
  // name.
  if (repo.provider != ProviderKind::gitlab) segments.push_back(repo.repo);
  for (const auto& segment : segments) {
    if (auto reason = unsafe_segment_reason(segment)) {
      return std::unexpected(fmt::format(
          "The remote's repository path \"{}\" cannot be used in a provider request: a segment holds {}",
          text::escape_bytes(repo.provider == ProviderKind::gitlab ? repo.owner : repo.owner + "/" + repo.repo),
          *reason));
    }
  }
  return {};
}

}  // namespace ruvo::hosting
