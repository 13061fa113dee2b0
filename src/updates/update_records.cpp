/*
 * Turns JSON text into the update records, and a check request into text. A reader parses the
 * text, wraps the value in Members, then pulls out one member after another, stopping at the first
 * error; nested records go through their own readers in the same way. Members hides whether a
 * record came as an object or as an array. Only the form is checked here: versions, times, paths
 * and hashes are stored as they were read.
 */
#include "updates/update_records.hpp"

#include <fmt/core.h>

#include <initializer_list>

#include "platform/app_identity.hpp"
#include "base/json.hpp"

namespace ruvo::updates {
namespace {

// The members of one record, found by name in an object or by position in an array.
class Members {
 public:
  // The order of `names` is the wire order of the array form, so reordering a list changes what
  // arrays mean. An array must have exactly as many elements as there are names: two elements for
  // Artifact give "invalid length 2, expected struct Artifact with 3 elements". The result points
  // into `value`, which must outlive it.
  static Result<Members> of(const Json& value, std::string_view record, std::initializer_list<std::string_view> names) {
    Members members;
    members.names_.assign(names.begin(), names.end());
    if (value.is_object()) {
      members.object_ = &value;
      return members;
    }
    if (value.is_array()) {
      if (value.size() != names.size()) {
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                           record, names.size()));
      }
      members.array_ = &value;
      return members;
    }
    return std::unexpected(invalid_type(value, fmt::format("struct {}", record)));
  }

  // The member, or null when it is absent.
  const Json* find(std::string_view name) const {
    if (object_) {
      auto it = object_->find(std::string(name));
      return it == object_->end() ? nullptr : &*it;
    }
    // In the array form the name's position picks the element: "sha256" is third in Artifact's
    // list, so it reads index 2. The size check in of() keeps that index in range.
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return &(*array_)[i];
    }
    return nullptr;
  }

  Result<std::string> text(std::string_view name) const {
    const Json* value = find(name);
    if (!value) return missing(name);
    return as_text(*value);
  }

  // Null counts as absent, which lets the array form, where no position can be left out, still
  // leave a member empty. Any other value that is not a string is an error.
  Result<std::optional<std::string>> optional_text(std::string_view name) const {
    const Json* value = find(name);
    if (!value || value->is_null()) return std::optional<std::string>();
    RUVO_ASSIGN_OR_RETURN(text, as_text(*value));
    return std::optional<std::string>(std::move(*text));
  }

  Result<std::uint64_t> unsigned_integer(std::string_view name) const {
    const Json* value = find(name);
    if (!value) return missing(name);
    // Goes by the kind the parser gave the number, so -1 and 1.0 are refused instead of being
    // converted.
    if (!value->is_number_unsigned()) return std::unexpected(invalid_type(*value, "u64"));
    return value->get<std::uint64_t>();
  }

  Result<bool> boolean(std::string_view name) const {
    const Json* value = find(name);
    if (!value) return missing(name);
    if (!value->is_boolean()) return std::unexpected(invalid_type(*value, "a boolean"));
    return value->get<bool>();
  }

  // Public so that readers which call find() themselves report an absent member in the same words.
  static std::unexpected<std::string> missing(std::string_view name) {
    return std::unexpected(fmt::format("missing field `{}`", name));
  }

 private:
  static Result<std::string> as_text(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
  }

  // Views, not copies: the names must outlive this object, as the string literals passed by the
  // readers do.
  std::vector<std::string_view> names_;
  // of() sets exactly one of these two before it succeeds, so find() can use array_ without a test
  // once object_ is null.
  const Json* object_ = nullptr;
  const Json* array_ = nullptr;
};

Result<CheckRequest> read_check_request(const Json& value) {
  RUVO_ASSIGN_OR_RETURN(m, Members::of(value, "CheckRequest",
                                       {"app", "platform", "current_version", "channel", "install_id", "nonce"}));
  CheckRequest request;
  RUVO_ASSIGN_OR_RETURN(app, m->text("app"));
  RUVO_ASSIGN_OR_RETURN(platform, m->text("platform"));
  RUVO_ASSIGN_OR_RETURN(current_version, m->text("current_version"));
  RUVO_ASSIGN_OR_RETURN(channel, m->text("channel"));
  RUVO_ASSIGN_OR_RETURN(install_id, m->text("install_id"));
  RUVO_ASSIGN_OR_RETURN(nonce, m->text("nonce"));
  // Filled by position, and all six are strings, so a swapped pair would still compile; keep the
  // order of the struct's declaration.
  return CheckRequest{std::move(*app),        std::move(*platform),   std::move(*current_version),
                      std::move(*channel),    std::move(*install_id), std::move(*nonce)};
}

Result<Artifact> read_artifact(const Json& value) {
  RUVO_ASSIGN_OR_RETURN(m, Members::of(value, "Artifact", {"platform", "size_bytes", "sha256"}));
  RUVO_ASSIGN_OR_RETURN(platform, m->text("platform"));
  RUVO_ASSIGN_OR_RETURN(size, m->unsigned_integer("size_bytes"));
  RUVO_ASSIGN_OR_RETURN(sha256, m->text("sha256"));
  return Artifact{std::move(*platform), *size, std::move(*sha256)};
}

Result<UpdateResult> read_update_result(const Json& value) {
  RUVO_ASSIGN_OR_RETURN(m, Members::of(value, "UpdateResult", {"update_available", "latest_version", "artifact"}));
  UpdateResult result;
  RUVO_ASSIGN_OR_RETURN(available, m->boolean("update_available"));
  result.update_available = *available;
  RUVO_ASSIGN_OR_RETURN(version, m->optional_text("latest_version"));
  result.latest_version = std::move(*version);
  // An absent or null artifact is left empty even when update_available is true;
  // download_from_distributor refuses that case later.
  if (const Json* artifact = m->find("artifact"); artifact && !artifact->is_null()) {
    RUVO_ASSIGN_OR_RETURN(read, read_artifact(*artifact));
    result.artifact = std::move(*read);
  }
  return result;
}

Result<Release> read_release(const Json& value) {
  RUVO_ASSIGN_OR_RETURN(
      m, Members::of(value, "Release", {"app", "platform", "channel", "version", "path", "sha256", "size"}));
  Release release;
  RUVO_ASSIGN_OR_RETURN(app, m->text("app"));
  RUVO_ASSIGN_OR_RETURN(platform, m->text("platform"));
  RUVO_ASSIGN_OR_RETURN(channel, m->text("channel"));
  RUVO_ASSIGN_OR_RETURN(version, m->text("version"));
  RUVO_ASSIGN_OR_RETURN(path, m->text("path"));
  RUVO_ASSIGN_OR_RETURN(sha256, m->text("sha256"));
  RUVO_ASSIGN_OR_RETURN(size, m->unsigned_integer("size"));
  return Release{std::move(*app),  std::move(*platform), std::move(*channel), std::move(*version),
                 std::move(*path), std::move(*sha256),   *size};
}

}  // namespace

std::string_view running_version() { return platform::app_identity().version; }

// The names must match those read_check_request looks up, because a payload carries its request in
// the same form.
std::string write_check_request(const CheckRequest& request) {
  Json body = Json::object();
  body["app"] = request.app;
  body["platform"] = request.platform;
  body["current_version"] = request.current_version;
  body["channel"] = request.channel;
  body["install_id"] = request.install_id;
  body["nonce"] = request.nonce;
  return body.dump();
}

// The payload stays text because the signature covers its exact bytes; parsing it and writing it
// again could change them.
Result<Envelope> read_envelope(std::string_view text) {
  RUVO_ASSIGN_OR_RETURN(value, parse_json(text));
  RUVO_ASSIGN_OR_RETURN(m, Members::of(*value, "Envelope", {"payload", "signature"}));
  RUVO_ASSIGN_OR_RETURN(payload, m->text("payload"));
  RUVO_ASSIGN_OR_RETURN(signature, m->text("signature"));
  return Envelope{std::move(*payload), std::move(*signature)};
}

Result<Payload> read_payload(std::string_view text) {
  RUVO_ASSIGN_OR_RETURN(value, parse_json(text));
  RUVO_ASSIGN_OR_RETURN(
      m, Members::of(*value, "Payload",
                     {"protocol", "request", "issued_at", "expires_at", "download_path", "result"}));
  Payload payload;
  RUVO_ASSIGN_OR_RETURN(protocol, m->text("protocol"));
  payload.protocol = std::move(*protocol);
  // Nested records need the raw value, so absence is tested here; a null gets past this test and
  // is refused by Members::of as an invalid type.
  const Json* request = m->find("request");
  if (!request) return Members::missing("request");
  RUVO_ASSIGN_OR_RETURN(read_request, read_check_request(*request));
  payload.request = std::move(*read_request);
  RUVO_ASSIGN_OR_RETURN(issued_at, m->unsigned_integer("issued_at"));
  payload.issued_at = *issued_at;
  RUVO_ASSIGN_OR_RETURN(expires_at, m->unsigned_integer("expires_at"));
  payload.expires_at = *expires_at;
  RUVO_ASSIGN_OR_RETURN(download_path, m->optional_text("download_path"));
  payload.download_path = std::move(*download_path);
  const Json* result = m->find("result");
  if (!result) return Members::missing("result");
  RUVO_ASSIGN_OR_RETURN(read_result, read_update_result(*result));
  payload.result = std::move(*read_result);
  return payload;
}

Result<Catalog> read_catalog(std::string_view text) {
  RUVO_ASSIGN_OR_RETURN(value, parse_json(text));
  RUVO_ASSIGN_OR_RETURN(m, Members::of(*value, "Catalog", {"protocol", "issued_at", "expires_at", "releases"}));
  Catalog catalog;
  RUVO_ASSIGN_OR_RETURN(protocol, m->text("protocol"));
  catalog.protocol = std::move(*protocol);
  RUVO_ASSIGN_OR_RETURN(issued_at, m->unsigned_integer("issued_at"));
  catalog.issued_at = *issued_at;
  RUVO_ASSIGN_OR_RETURN(expires_at, m->unsigned_integer("expires_at"));
  catalog.expires_at = *expires_at;
  const Json* releases = m->find("releases");
  if (!releases) return Members::missing("releases");
  if (!releases->is_array()) return std::unexpected(invalid_type(*releases, "a sequence"));
  // One bad entry fails the whole catalog; an empty array gives no releases.
  for (const Json& entry : *releases) {
    RUVO_ASSIGN_OR_RETURN(release, read_release(entry));
    catalog.releases.push_back(std::move(*release));
  }
  return catalog;
}

}  // namespace ruvo::updates
