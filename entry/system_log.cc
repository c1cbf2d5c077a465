// The system log of the entry's processes (the request, its export worker and
// restore runner, velt-call): it takes the place of libc's syslog functions, as
// this library comes before libc in the programs' lookup order, so that the
// module's and the sandbox's lines are written escaped (entry/log_escape.h).
// libc's own functions still send each line, escaped, to the system log; the
// copy on standard error that LOG_PERROR asks for is written here instead, one
// line per message in one write, as "IDENT[PID]: MESSAGE".
#include "entry/log_escape.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

using OpenLog = void (*)(const char*, int, int);
using CloseLog = void (*)();
using SysLog = void (*)(int, const char*, ...);

// What openlog was told; the copy on standard error is this library's to make.
std::atomic<const char*> gIdent{nullptr};
std::atomic<int> gOption{0};

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void Write(int priority, const char* format, va_list args) {
  const int saved = errno;
  if ((LOG_MASK(LOG_PRI(priority)) & setlogmask(0)) == 0) return;
  va_list copy;
  va_copy(copy, args);
  char small[512];
  errno = saved;
  int length = vsnprintf(small, sizeof small, format, copy);  // glibc's printf knows %m
  va_end(copy);
  std::string message;
  if (length >= static_cast<int>(sizeof small)) {
    message.resize(static_cast<size_t>(length) + 1);
    errno = saved;
    vsnprintf(&message[0], message.size(), format, args);
    message.resize(static_cast<size_t>(length));
  } else if (length > 0) {
    message.assign(small, static_cast<size_t>(length));
  }
  const std::string line = entry::EscapeLogMessage(message);

  if (gOption.load() & LOG_PERROR) {
    const char* ident = gIdent.load();
    std::string copyLine = ident != nullptr ? ident : program_invocation_short_name;
    if (gOption.load() & LOG_PID) copyLine += "[" + std::to_string(getpid()) + "]";
    copyLine += ": " + line + "\n";
    ssize_t ignored = write(STDERR_FILENO, copyLine.data(), copyLine.size());
    (void)ignored;
  }
  static const SysLog next = Next<SysLog>("syslog");
  if (next != nullptr) next(priority, "%s", line.c_str());
  errno = saved;
}

}  // namespace

extern "C" {

void openlog(const char* ident, int option, int facility) {
  gIdent = ident;
  gOption = option;
  static const OpenLog next = Next<OpenLog>("openlog");
  if (next != nullptr) next(ident, option & ~LOG_PERROR, facility);
}

void closelog(void) {
  gIdent = nullptr;  // as libc's: the options stay
  static const CloseLog next = Next<CloseLog>("closelog");
  if (next != nullptr) next();
}

void vsyslog(int priority, const char* format, va_list args) { Write(priority, format, args); }

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(priority, format, args);
  va_end(args);
}

// What calls compiled with _FORTIFY_SOURCE reach.
void __vsyslog_chk(int priority, int, const char* format, va_list args) {
  Write(priority, format, args);
}

void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(priority, format, args);
  va_end(args);
}

}  // extern "C"
