// The libarchive functions the sandbox calls, each resolved from libarchive on
// its first call: a process maps libarchive (and libxml2, ICU, nettle, lzma,
// zstd, lz4, bz2, acl behind it) only when it reads or writes an archive, not
// for every request that merely polls a status or checks a login.
//
// These definitions are hidden, so they stand in for libarchive inside the
// library that links them and nowhere else. Archive code calling a function
// not listed here fails to link (the libraries link with --no-undefined): add
// one VELT_LAZY line for it.
#include "sandbox/cfx/lazy_library.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#pragma GCC visibility push(hidden)
#include <archive.h>
#include <archive_entry.h>
#pragma GCC visibility pop

namespace {

// The library's file name with its ABI version (from the build, e.g. "libarchive.so.13").
constexpr char kLibrary[] = VELT_LIBARCHIVE_SONAME;

void* Library() {
  static void* const handle = sandbox::LazyOpen(kLibrary);
  return handle;
}

}  // namespace

// clang-format off
VELT_LAZY(struct archive*, archive_read_new, (void), (), nullptr)
VELT_LAZY(int, archive_read_support_filter_gzip, (struct archive* a), (a), ARCHIVE_FATAL)
VELT_LAZY(int, archive_read_support_format_tar, (struct archive* a), (a), ARCHIVE_FATAL)
VELT_LAZY(int, archive_read_support_format_raw, (struct archive* a), (a), ARCHIVE_FATAL)
VELT_LAZY(int, archive_read_open_fd, (struct archive* a, int fd, size_t block), (a, fd, block), ARCHIVE_FATAL)
VELT_LAZY(int, archive_read_open_filename, (struct archive* a, const char* file, size_t block), (a, file, block), ARCHIVE_FATAL)
VELT_LAZY(int, archive_read_next_header, (struct archive* a, struct archive_entry** e), (a, e), ARCHIVE_FATAL)
VELT_LAZY(la_ssize_t, archive_read_data, (struct archive* a, void* data, size_t size), (a, data, size), ARCHIVE_FATAL)
VELT_LAZY(int, archive_read_support_filter_all, (struct archive* a), (a), ARCHIVE_FATAL)
VELT_LAZY(int, archive_read_open_memory, (struct archive* a, const void* data, size_t size), (a, data, size), ARCHIVE_FATAL)
VELT_LAZY(int, archive_read_data_skip, (struct archive* a), (a), ARCHIVE_FATAL)
VELT_LAZY(int, archive_read_close, (struct archive* a), (a), ARCHIVE_FATAL)
VELT_LAZY(int, archive_read_free, (struct archive* a), (a), ARCHIVE_FATAL)

VELT_LAZY(struct archive*, archive_write_new, (void), (), nullptr)
VELT_LAZY(int, archive_write_add_filter_gzip, (struct archive* a), (a), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_set_format_pax_restricted, (struct archive* a), (a), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_set_bytes_in_last_block, (struct archive* a, int bytes), (a, bytes), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_add_filter_none, (struct archive* a), (a), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_set_format_raw, (struct archive* a), (a), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_set_format_ustar, (struct archive* a), (a), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_set_options, (struct archive* a, const char* options), (a, options), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_set_bytes_per_block, (struct archive* a, int bytes), (a, bytes), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_open, (struct archive* a, void* data, archive_open_callback* open, archive_write_callback* write, archive_close_callback* close), (a, data, open, write, close), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_open_fd, (struct archive* a, int fd), (a, fd), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_open_filename, (struct archive* a, const char* file), (a, file), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_header, (struct archive* a, struct archive_entry* e), (a, e), ARCHIVE_FATAL)
VELT_LAZY(la_ssize_t, archive_write_data, (struct archive* a, const void* data, size_t size), (a, data, size), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_close, (struct archive* a), (a), ARCHIVE_FATAL)
VELT_LAZY(int, archive_write_free, (struct archive* a), (a), ARCHIVE_FATAL)

VELT_LAZY(int, archive_errno, (struct archive* a), (a), ENOSYS)
VELT_LAZY(const char*, archive_error_string, (struct archive* a), (a), "libarchive cannot be loaded")

VELT_LAZY(struct archive_entry*, archive_entry_new, (void), (), nullptr)
VELT_LAZY(void, archive_entry_free, (struct archive_entry* e), (e), void())
VELT_LAZY(const char*, archive_entry_pathname, (struct archive_entry* e), (e), nullptr)
VELT_LAZY(__LA_MODE_T, archive_entry_filetype, (struct archive_entry* e), (e), 0)
VELT_LAZY(la_int64_t, archive_entry_size, (struct archive_entry* e), (e), 0)
VELT_LAZY(int, archive_entry_size_is_set, (struct archive_entry* e), (e), 0)
VELT_LAZY(time_t, archive_entry_mtime, (struct archive_entry* e), (e), 0)
VELT_LAZY(void, archive_entry_set_mode, (struct archive_entry* e, __LA_MODE_T mode), (e, mode), void())
VELT_LAZY(void, archive_entry_set_pathname, (struct archive_entry* e, const char* path), (e, path), void())
VELT_LAZY(void, archive_entry_set_filetype, (struct archive_entry* e, unsigned int type), (e, type), void())
VELT_LAZY(void, archive_entry_set_perm, (struct archive_entry* e, __LA_MODE_T perm), (e, perm), void())
VELT_LAZY(void, archive_entry_set_size, (struct archive_entry* e, la_int64_t size), (e, size), void())
VELT_LAZY(void, archive_entry_set_mtime, (struct archive_entry* e, time_t when, long nanos), (e, when, nanos), void())
// clang-format on
