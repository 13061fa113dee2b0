/*
 * Wraps libcurl's C calls so that lists, URL handles and returned strings sit in owning pointers
 * and failures come back as values.
 */
#include "platform/curl_handles.hpp"
#include "base/result.hpp"

namespace ruvo::platform {

bool append_curl_slist(CurlSlistPtr& list, const char* line) {
  // On failure libcurl returns null and leaves the old list intact, so the caller's pointer still
  // owns it.
  curl_slist* extended = curl_library().slist_append(list.get(), line);
  if (extended == nullptr) return false;
  (void)list.release();  // the same list, now one longer (or a new one when it was empty)
  // The release has to come first: reset would otherwise free nodes that the longer list still
  // uses.
  list.reset(extended);
  return true;
}

ruvo::Result<CurlUrlPtr, CURLUcode> read_curl_url(std::string_view url, unsigned int flags) {
  CurlUrlPtr parsed(curl_library().url());
  if (!parsed) return std::unexpected(CURLUE_OUT_OF_MEMORY);
  const CURLUcode rc = curl_library().url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), flags);
  if (rc != CURLUE_OK) return std::unexpected(rc);
  return parsed;
}

CurlUrlPtr parse_curl_url(std::string_view url, unsigned int flags) {
  auto parsed = read_curl_url(url, flags);
  return parsed ? std::move(*parsed) : nullptr;
}

ruvo::Result<std::string, CURLUcode> curl_url_part(CURLU* url, CURLUPart part, unsigned int flags) {
  char* raw = nullptr;
  const CURLUcode rc = curl_library().url_get(url, part, &raw, flags);
  // Ownership is taken before the result code is checked, so the early returns release the text
  // too.
  const CurlTextPtr owned(raw);
  if (rc != CURLUE_OK) return std::unexpected(rc);
  if (owned == nullptr) return std::unexpected(CURLUE_OUT_OF_MEMORY);
  return std::string(owned.get());
}

}  // namespace ruvo::platform
