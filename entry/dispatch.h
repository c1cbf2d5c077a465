// One call through the module, shared by velt-entry and velt-call: who may
// call, the lookup in both tables, the check function, then the handler.
#pragma once

#include "entry/entry_codes.h"
#include "entry/envelope.h"
#include "entry/module_tables.h"

#include <json/value.h>

#include <optional>
#include <string>

namespace entry {

// Refuses a missing login user (kNotLoggedIn) and one who is not an
// administrator of the sandbox (kNotPermitted).
std::optional<EntryError> Authorize(const std::string& user);

struct Dispatched {
  Outcome outcome;
  // False when the handler switched the host's output off: it wrote the
  // answer itself (a download), and nothing more may be written.
  bool output_enabled = true;
};

// Finds (api, version, method) in `module`, runs its check function and, only
// when that passes, its handler, with `params` and `user` as the login user.
// An exception from either becomes an internal error.
Dispatched Dispatch(const ModuleTables& module, const std::string& api, int version,
                    const std::string& method, const Json::Value& params, const std::string& user);

}  // namespace entry
