// Tests' own writer of backup-shaped archives, made with libarchive directly and
// independently of the library's writer, so that a test can build any entries in
// any order (bad ones too). Programs that include it link libarchive themselves.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace sandbox {

using ArchiveEntries = std::vector<std::pair<std::string, std::string>>;

// A gzip-compressed tar archive of `entries` (name, data) at `path`, or with `raw`
// plain gzip of the first entry's data.
inline void WriteTestArchive(const std::string& path, const ArchiveEntries& entries,
                             bool raw = false) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  if (raw) {
    archive_write_set_format_raw(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(ARCHIVE_OK, archive_write_open_filename(a, path.c_str()));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.first.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.second.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0600);
    ASSERT_EQ(ARCHIVE_OK, archive_write_header(a, entry));
    ASSERT_EQ(static_cast<la_ssize_t>(e.second.size()),
              archive_write_data(a, e.second.data(), e.second.size()));
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace sandbox
