// What becomes of an exception that a restore handler lets pass: the handler
// run on its own (its reply count and the exception's text), and the same call
// through the entry's dispatch on the built module, as the host makes it.
#pragma once

#include "entry/dispatch.h"
#include "entry/module_tables.h"
#include "sandbox/webapi/host.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace restore_test {

struct Thrown {
  bool threw = false;
  std::string what;  // the exception's text
  int replies = 0;   // SetSuccess and SetError calls made before it
};

// Runs `handler` on `params` for "admin" and catches what it throws.
inline Thrown RunCatching(APIHandler handler, const Json::Value& params) {
  const std::unique_ptr<VELT::APIRequest> request = sandbox::NewRequest(params, "admin");
  const std::unique_ptr<VELT::APIResponse> response = sandbox::NewResponse();
  Thrown thrown;
  try {
    handler(request.get(), response.get());
  } catch (const std::exception& e) {
    thrown.threw = true;
    thrown.what = e.what();
  }
  thrown.replies = sandbox::ReplyOf(*response).replies;
  return thrown;
}

// The built module, loaded as the entry loads it, for the life of the program.
inline const entry::ModuleTables& LoadedModule() {
  static const std::unique_ptr<entry::ModuleTables> module = [] {
    std::string error;
    std::unique_ptr<entry::ModuleTables> loaded =
        entry::ModuleTables::Load(VELT_MODULE_LIBRARY, &error);
    if (!loaded) ADD_FAILURE() << error;
    return loaded;
  }();
  if (!module) throw std::runtime_error("the module cannot be loaded");
  return *module;
}

// Calls (VELT.Backup.Config.Restore, version, method) through the entry's dispatch for "admin".
inline entry::Dispatched DispatchRestore(int version, const std::string& method,
                                         const Json::Value& params) {
  return entry::Dispatch(LoadedModule(), "VELT.Backup.Config.Restore", version, method, params,
                         "admin");
}

}  // namespace restore_test
