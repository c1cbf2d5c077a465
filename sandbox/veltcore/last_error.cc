// The last error: thread-local code, source file and line.
#include "sandbox/veltcore/last_error.h"

#include "platform/veltcore/veltcore.h"

#include <cstring>
#include <string>

namespace sandbox {
namespace {

struct LastError {
  int code = 0;
  std::string file;
  int line = 0;
};

thread_local LastError last;

}  // namespace

void SetLastError(int code, const char* file, int line) {
  const char* slash = file ? std::strrchr(file, '/') : nullptr;
  last.code = code;
  last.file = slash ? slash + 1 : (file ? file : "");
  last.line = line;
}

void SetLastErrorFrom(const Json::Value& answer, int code, const char* file, int line) {
  if (!answer.isObject()) return SetLastError(code, file, line);
  SetLastError(answer.get("errno", code).asInt(), file, answer.get("line", line).asInt());
  if (answer.isMember("file")) last.file = answer["file"].asString();
}

}  // namespace sandbox

extern "C" {

int VLIBCErrGet(void) { return sandbox::last.code; }

const char* VLIBCErrorGetFile(void) { return sandbox::last.file.c_str(); }

int VLIBCErrorGetLine(void) { return sandbox::last.line; }

}  // extern "C"
