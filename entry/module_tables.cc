#include "entry/module_tables.h"

#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>

namespace entry {
namespace {

constexpr char kModuleFile[] = "libwebapi-VELT-Backup-Config.so";

// How close a table came to the triple: 0 nothing, 1 the api, 2 api and
// method, 3 the whole triple.
template <typename Row>
int Closeness(const Row* rows, const std::string& api, int version, const std::string& method,
              const Row** found) {
  int best = 0;
  for (const Row* row = rows; row != nullptr && row->api != nullptr; ++row) {
    if (api != row->api) continue;
    best = std::max(best, 1);
    if (row->method == nullptr || method != row->method) continue;
    best = std::max(best, 2);
    if (row->version == version) {
      *found = row;
      return 3;
    }
  }
  return best;
}

}  // namespace

std::variant<Method, EntryError> FindMethod(const APITableEntry* handlers,
                                            const APICheckTableEntry* checks,
                                            const std::string& api, int version,
                                            const std::string& method) {
  const APITableEntry* handler = nullptr;
  const APICheckTableEntry* check = nullptr;
  int h = Closeness(handlers, api, version, method, &handler);
  int c = Closeness(checks, api, version, method, &check);
  if (h == 3 && c == 3 && handler->handler != nullptr && check->check != nullptr) {
    return Method{check->check, handler->handler};
  }
  if (h == 3 || c == 3) {
    return EntryError{kInternalError, "the module registers " + api + " " + method +
                                          " without both a check function and a handler"};
  }
  switch (std::max(h, c)) {
    case 0:
      return EntryError{kUnknownApi, "unknown api " + api};
    case 1:
      return EntryError{kUnknownMethod, "unknown method " + method + " of " + api};
    default:
      return EntryError{kUnknownVersion,
                        "no version " + std::to_string(version) + " of " + api + " " + method};
  }
}

std::unique_ptr<ModuleTables> ModuleTables::Load(const std::string& path, std::string* error) {
  // Lazy binding: a request resolves only the functions it calls, not every
  // one of the module's libraries (Boost.Regex and ICU behind it have
  // thousands). The module links with --no-undefined against these libraries.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "cannot load the module: " + std::string(why ? why : path);
    return nullptr;
  }
  using GetHandlers = const APITableEntry* (*)();
  using GetChecks = const APICheckTableEntry* (*)();
  auto get_handlers = reinterpret_cast<GetHandlers>(dlsym(handle, "GetAPITable"));
  auto get_checks = reinterpret_cast<GetChecks>(dlsym(handle, "GetAPICheckTable"));
  if (get_handlers == nullptr || get_checks == nullptr) {
    *error = "the module " + path + " lacks GetAPITable or GetAPICheckTable";
    dlclose(handle);
    return nullptr;
  }
  return std::unique_ptr<ModuleTables>(new ModuleTables(handle, get_handlers(), get_checks()));
}

ModuleTables::~ModuleTables() { dlclose(handle_); }

std::string ModulePath() {
  if (const char* path = getenv("VELT_MODULE"); path != nullptr && *path != '\0') return path;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return kModuleFile;  // left to the loader's search path
  std::string dir(exe, static_cast<size_t>(n));
  dir.erase(dir.rfind('/'));
  return dir + "/../lib/" + kModuleFile;
}

}  // namespace entry
