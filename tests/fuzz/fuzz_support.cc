#include "tests/fuzz/fuzz_support.h"

#include "sandbox/state/state.h"

#include <json/reader.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace fuzzsupport {

namespace {

struct Folder {
  std::string path;
  Folder() {
    // In memory where there is a tmpfs: the state database syncs its writes.
    char shm[] = "/dev/shm/velt_fuzz_XXXXXX";
    char tmp[] = "/tmp/velt_fuzz_XXXXXX";
    const char* made = mkdtemp(shm);
    if (made == nullptr) made = mkdtemp(tmp);
    if (made == nullptr) {
      perror("mkdtemp");
      abort();
    }
    path = made;
    setenv("VELT_SANDBOX_STATE", path.c_str(), 1);
    sandbox::CreateState();
    // Millions of calls need no record of themselves.
    setenv("VELT_SANDBOX_JOURNAL", "0", 1);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& StateFolder() {
  static Folder folder;
  return folder.path;
}

bool ParseJson(const uint8_t* data, size_t size, Json::Value* out) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = 200;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const char* begin = reinterpret_cast<const char*>(data);
  std::string errors;
  return reader->parse(begin, begin + size, out, &errors);
}

void Require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "fuzz property broken: %s\n", what);
    abort();
  }
}

}  // namespace fuzzsupport
