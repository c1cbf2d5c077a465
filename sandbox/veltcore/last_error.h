// The core library's last error of this thread, and how a planned answer sets it.
#pragma once

#include <json/value.h>

namespace sandbox {

// Records `code` raised at `file`:`line` (the file's folders are dropped).
void SetLastError(int code, const char* file, int line);
// Records the error a planned answer chooses: its "errno" (else `code`), and its
// "file" and "line" (else `file` and `line`).
void SetLastErrorFrom(const Json::Value& answer, int code, const char* file, int line);

}  // namespace sandbox

#define VELT_SET_ERROR(code) ::sandbox::SetLastError((code), __FILE__, __LINE__)
#define VELT_SET_ERROR_FROM(answer, code) \
  ::sandbox::SetLastErrorFrom((answer), (code), __FILE__, __LINE__)
