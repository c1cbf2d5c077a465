// Functions of a shared library resolved on their first call, so that a
// process maps the library only when it uses it. A file of such definitions
// includes the library's headers under hidden visibility, defines
// Library() returning LazyOpen(its soname), then one VELT_LAZY line a function.
#pragma once

#include <dlfcn.h>
#include <syslog.h>

namespace sandbox {

// Opens `soname`; null, logged, when it cannot be loaded.
inline void* LazyOpen(const char* soname) {
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) syslog(LOG_ERR, "cannot load %s: %s", soname, dlerror());
  return h;
}

// The function `name` of `library` (opened from `soname`), or null, logged.
template <typename Function>
Function LazyResolve(void* library, const char* soname, const char* name) {
  if (!library) return nullptr;
  void* symbol = dlsym(library, name);
  if (!symbol) syslog(LOG_ERR, "%s has no %s", soname, name);
  return reinterpret_cast<Function>(symbol);
}

}  // namespace sandbox

// Defines `name` with parameters `params` to call the library's own with
// `args`, or to answer `fail` when the library or the function is missing.
// Library() and kLibrary (its soname) are the including file's.
#define VELT_LAZY(result, name, params, args, fail)                            \
  result name params {                                                         \
    static const auto real =                                                   \
        ::sandbox::LazyResolve<decltype(&::name)>(Library(), kLibrary, #name); \
    if (!real) return fail;                                                    \
    return real args;                                                          \
  }
