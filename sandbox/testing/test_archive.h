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

// One member of a test archive: a regular file of `data`, or of another
// `type` (AE_IFLNK, AE_IFDIR, AE_IFCHR...), which carries no data; a link
// points to `data`.
struct TestMember {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
};

// A gzip-compressed tar archive of `members` at `path`, or with `raw` plain
// gzip of the first member's data.
inline void WriteTestArchiveMembers(const std::string& path, const std::vector<TestMember>& members,
                                    bool raw = false) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  if (raw) {
    archive_write_set_format_raw(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(ARCHIVE_OK, archive_write_open_filename(a, path.c_str()));
  for (const TestMember& m : members) {
    const bool regular = m.type == AE_IFREG;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, m.name.c_str());
    archive_entry_set_filetype(entry, m.type);
    archive_entry_set_perm(entry, 0600);
    archive_entry_set_size(entry, regular ? static_cast<la_int64_t>(m.data.size()) : 0);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(entry, m.data.c_str());
    if (m.type == AE_IFCHR || m.type == AE_IFBLK) archive_entry_set_rdev(entry, 0x0103);
    ASSERT_EQ(ARCHIVE_OK, archive_write_header(a, entry));
    if (regular) {
      ASSERT_EQ(static_cast<la_ssize_t>(m.data.size()),
                archive_write_data(a, m.data.data(), m.data.size()));
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The same of regular files only, given as (name, data).
inline void WriteTestArchive(const std::string& path, const ArchiveEntries& entries,
                             bool raw = false) {
  std::vector<TestMember> members;
  for (const auto& e : entries) members.push_back({e.first, e.second});
  WriteTestArchiveMembers(path, members, raw);
}

}  // namespace sandbox
