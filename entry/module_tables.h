// Finding a method in the module's two registration tables, and loading the
// module that holds them.
#pragma once

#include "entry/entry_codes.h"
#include "module/api_table.h"

#include <memory>
#include <string>
#include <variant>

namespace entry {

// The check function and handler registered for one (api, version, method).
struct Method {
  APIChecker check;
  APIHandler handler;
};

// Looks (api, version, method) up in both tables (each ended by a row with a
// null api). A miss is told apart as unknown api, unknown method or unknown
// version; a method with a handler but no check function (or the reverse) is an
// internal error, never a call without its check.
std::variant<Method, EntryError> FindMethod(const APITableEntry* handlers,
                                            const APICheckTableEntry* checks,
                                            const std::string& api, int version,
                                            const std::string& method);

// The module, loaded with dlopen and kept for the life of the process.
class ModuleTables {
 public:
  // Loads the module at `path` and reads its two tables; null with `error` set
  // when the library or one of its entry functions is missing.
  static std::unique_ptr<ModuleTables> Load(const std::string& path, std::string* error);
  ~ModuleTables();
  ModuleTables(const ModuleTables&) = delete;
  ModuleTables& operator=(const ModuleTables&) = delete;

  std::variant<Method, EntryError> Find(const std::string& api, int version,
                                        const std::string& method) const {
    return FindMethod(handlers_, checks_, api, version, method);
  }

 private:
  ModuleTables(void* handle, const APITableEntry* handlers, const APICheckTableEntry* checks)
      : handle_(handle), handlers_(handlers), checks_(checks) {}

  void* handle_;
  const APITableEntry* handlers_;
  const APICheckTableEntry* checks_;
};

// The module's path: $VELT_MODULE, else the library beside this program's
// folder (../lib/libwebapi-VELT-Backup-Config.so).
std::string ModulePath();

}  // namespace entry
