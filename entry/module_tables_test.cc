#include "entry/module_tables.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

namespace entry {
namespace {

void HandlerA(VELT::APIRequest*, VELT::APIResponse*) {}
void HandlerB(VELT::APIRequest*, VELT::APIResponse*) {}
bool CheckA(VELT::APIRequest*, VELT::APIResponse*) { return true; }
bool CheckB(VELT::APIRequest*, VELT::APIResponse*) { return false; }

const char kApi[] = "X.Api";
const char kOther[] = "X.Other";

// clang-format off
const APITableEntry kHandlers[] = {
    {kApi,    1, "list",     HandlerA},
    {kApi,    2, "list",     HandlerB},
    {kApi,    1, "lonely",   HandlerA},
    {kOther,  1, "get",      HandlerB},
    {nullptr, 0, nullptr,    nullptr},
};
const APICheckTableEntry kChecks[] = {
    {kOther,  1, "get",      CheckB,  0, 0},
    {kApi,    2, "list",     CheckB,  0, 0},
    {kApi,    1, "list",     CheckA,  0, 0},
    {kApi,    1, "unserved", CheckA,  0, 0},
    {nullptr, 0, nullptr,    nullptr, 0, 0},
};
// clang-format on

TEST(ModuleTablesTest, FindsBothFunctionsOfATriple) {
  struct Case {
    const char* api;
    int version;
    const char* method;
    APIChecker check;
    APIHandler handler;
  } cases[] = {
      {kApi, 1, "list", CheckA, HandlerA},
      {kApi, 2, "list", CheckB, HandlerB},
      {kOther, 1, "get", CheckB, HandlerB},
  };
  for (const Case& c : cases) {
    auto found = FindMethod(kHandlers, kChecks, c.api, c.version, c.method);
    ASSERT_TRUE(std::holds_alternative<Method>(found)) << c.api << " " << c.method;
    EXPECT_EQ(std::get<Method>(found).check, c.check) << c.api << " " << c.method;
    EXPECT_EQ(std::get<Method>(found).handler, c.handler) << c.api << " " << c.method;
  }
}

TEST(ModuleTablesTest, TellsMissesApart) {
  struct Case {
    const char* api;
    int version;
    const char* method;
    int code;
  } cases[] = {
      // clang-format off
      {"X.None", 1, "list",     kUnknownApi},
      {"x.api",  1, "list",     kUnknownApi},
      {kApi,     1, "get",      kUnknownMethod},
      {kApi,     1, "List",     kUnknownMethod},
      {kApi,     3, "list",     kUnknownVersion},
      {kOther,   2, "get",      kUnknownVersion},
      {kApi,     1, "lonely",   kInternalError},
      {kApi,     1, "unserved", kInternalError},
      // clang-format on
  };
  for (const Case& c : cases) {
    auto found = FindMethod(kHandlers, kChecks, c.api, c.version, c.method);
    ASSERT_TRUE(std::holds_alternative<EntryError>(found)) << c.api << " " << c.method;
    EXPECT_EQ(std::get<EntryError>(found).code, c.code) << c.api << " " << c.method;
  }
}

TEST(ModuleTablesTest, MissingLibraryIsReported) {
  std::string error;
  EXPECT_EQ(ModuleTables::Load("/nonexistent/libnothing.so", &error), nullptr);
  EXPECT_NE(error.find("cannot load the module"), std::string::npos) << error;
}

// Sets or unsets one environment variable for a scope, then puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ModuleTablesTest, ModulePathIsTheVariableElseBesideTheProgram) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string beside(exe, static_cast<size_t>(n));
  beside.erase(beside.rfind('/'));
  beside += "/../lib/libwebapi-VELT-Backup-Config.so";
  struct Case {
    const char* value;  // of VELT_MODULE; null: unset
    std::string path;
  } cases[] = {
      {"/opt/other/libmodule.so", "/opt/other/libmodule.so"},
      {"relative.so", "relative.so"},
      {"", beside},
      {nullptr, beside},
  };
  for (const Case& c : cases) {
    ScopedEnv env("VELT_MODULE", c.value);
    EXPECT_EQ(ModulePath(), c.path) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace entry
