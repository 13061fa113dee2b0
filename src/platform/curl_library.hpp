#pragma once
// libcurl, opened on its first use instead of at the start of the process. libcurl brings about two dozen libraries
// of its own (GnuTLS through librtmp and OpenLDAP, Kerberos, SASL, libssh2, nghttp2 ...), and loading and relocating
// them was a large part of every process's start, including those that never send a request before their first
// answer. Every libcurl call of the program goes through this table; the declarations come from libcurl's header.
#include <curl/curl.h>

namespace ruvo::platform {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The loaded library, opened by the first caller (thread-safe). A library that cannot be opened, or lacks one of
// these functions, is a broken installation: the process ends with the loader's reason on standard error, as it
// would have at start had the library been linked.
const CurlLibrary& curl_library();

}  // namespace ruvo::platform
