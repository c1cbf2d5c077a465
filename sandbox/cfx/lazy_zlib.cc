// The zlib functions the sandbox calls, each resolved from zlib on its first
// call, as lazy_archive.cc does for libarchive: only a process that writes a
// backup file maps it. Hidden, so they stand in for zlib only inside the
// library that links them.
#include "sandbox/cfx/lazy_library.h"

#pragma GCC visibility push(hidden)
#include <zlib.h>
#pragma GCC visibility pop

namespace {

// The library's file name with its ABI version (from the build, e.g. "libz.so.1").
constexpr char kLibrary[] = VELT_ZLIB_SONAME;

void* Library() {
  static void* const handle = sandbox::LazyOpen(kLibrary);
  return handle;
}

}  // namespace

// clang-format off
VELT_LAZY(int, deflateInit2_, (z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy, const char* version, int stream_size), (strm, level, method, windowBits, memLevel, strategy, version, stream_size), Z_VERSION_ERROR)
VELT_LAZY(int, deflate, (z_streamp strm, int flush), (strm, flush), Z_STREAM_ERROR)
VELT_LAZY(int, deflateReset, (z_streamp strm), (strm), Z_STREAM_ERROR)
VELT_LAZY(uLong, deflateBound, (z_streamp strm, uLong sourceLen), (strm, sourceLen), 0)
VELT_LAZY(int, deflateEnd, (z_streamp strm), (strm), Z_STREAM_ERROR)
// clang-format on
