/*
 * Opens libcurl with dlopen and fills a table of function pointers, one dlsym lookup per entry.
 * The first call of curl_library() runs load(), which binds every slot before the table is handed
 * out. A failed step ends the process in cannot_load(), so callers have no error to check and
 * never see a half-filled table.
 */
#include "platform/curl_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace ruvo::platform {
namespace {

// libcurl's library name for its stable interface (the same since 2006).
constexpr const char* kCurlLibraryName = "libcurl.so.4";

[[noreturn]] void cannot_load(const char* what) {
  std::fprintf(stderr, "ruvo-vevudo: cannot load %s: %s\n", kCurlLibraryName, what != nullptr ? what : "unknown error");
  // _Exit runs no atexit handlers or static destructors, so ending here from any thread touches no
  // other state.
  std::_Exit(127);  // what the loader does for a missing library at start
}

// The cast takes its type from the slot, so the compiler cannot notice a name that belongs to
// another function; each pair in load() has to match by hand.
template <typename Function>
void bind(void* handle, Function& slot, const char* name) {
  void* found = ::dlsym(handle, name);
  if (found == nullptr) cannot_load(::dlerror());
  slot = reinterpret_cast<Function>(found);
}

CurlLibrary load() {
  // Kept open for the life of the process: handles and callbacks may outlive any one user.
  void* handle = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) cannot_load(::dlerror());
  // Slots start as null: a member added to CurlLibrary stays null until it gets a bind line here.
  CurlLibrary library{};
  bind(handle, library.global_init, "curl_global_init");
  bind(handle, library.easy_init, "curl_easy_init");
  bind(handle, library.easy_setopt, "curl_easy_setopt");
  bind(handle, library.easy_getinfo, "curl_easy_getinfo");
  bind(handle, library.easy_cleanup, "curl_easy_cleanup");
  bind(handle, library.easy_strerror, "curl_easy_strerror");
  bind(handle, library.multi_init, "curl_multi_init");
  bind(handle, library.multi_setopt, "curl_multi_setopt");
  bind(handle, library.multi_add_handle, "curl_multi_add_handle");
  bind(handle, library.multi_remove_handle, "curl_multi_remove_handle");
  bind(handle, library.multi_perform, "curl_multi_perform");
  bind(handle, library.multi_poll, "curl_multi_poll");
  bind(handle, library.multi_info_read, "curl_multi_info_read");
  bind(handle, library.multi_strerror, "curl_multi_strerror");
  bind(handle, library.multi_cleanup, "curl_multi_cleanup");
  bind(handle, library.slist_append, "curl_slist_append");
  bind(handle, library.slist_free_all, "curl_slist_free_all");
  bind(handle, library.url, "curl_url");
  bind(handle, library.url_set, "curl_url_set");
  bind(handle, library.url_get, "curl_url_get");
  bind(handle, library.url_cleanup, "curl_url_cleanup");
  bind(handle, library.url_strerror, "curl_url_strerror");
  bind(handle, library.free, "curl_free");
  return library;
}

}  // namespace

const CurlLibrary& curl_library() {
  // Threads racing on the first call wait here until load() has returned.
  static const CurlLibrary library = load();
  return library;
}

}  // namespace ruvo::platform
