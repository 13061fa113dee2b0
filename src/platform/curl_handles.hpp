#pragma once
// RAII owners for every libcurl handle the program takes, and the URL-part reader built on them. New code that
// talks to libcurl uses these types instead of its own deleters.
#include <curl/curl.h>

#include "platform/curl_library.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include "base/result.hpp"

namespace ruvo::platform {

// CURL and CURLM are both `void` in libcurl's headers, so each handle kind has a deleter of its own.
struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_library().easy_cleanup(handle); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* handle) const noexcept { curl_library().multi_cleanup(handle); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_library().slist_free_all(list); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* handle) const noexcept { curl_library().url_cleanup(handle); }
};
struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_library().free(text); }
};

using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlTextPtr = std::unique_ptr<char, CurlTextDeleter>;

// Appends one line to a list; false (the list unchanged) when libcurl cannot.
bool append_curl_slist(CurlSlistPtr& list, const char* line);

// libcurl's reading of a URL (curl_url_set with `flags`), or libcurl's reason for refusing the text.
ruvo::Result<CurlUrlPtr, CURLUcode> read_curl_url(std::string_view url, unsigned int flags = 0);

// The same reading, or a null handle when libcurl refuses the text.
CurlUrlPtr parse_curl_url(std::string_view url, unsigned int flags = 0);

// One part of a parsed URL (curl_url_get with `flags`, e.g. CURLU_URLDECODE or CURLU_DEFAULT_PORT), or libcurl's
// reason when there is none (CURLUE_NO_PORT, CURLUE_NO_HOST ...).
ruvo::Result<std::string, CURLUcode> curl_url_part(CURLU* url, CURLUPart part, unsigned int flags = 0);

}  // namespace ruvo::platform
