#include "sandbox/backup/tar_gz_writer.h"

#include "sandbox/state/temp_state.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

const time_t kWhen = 1798000000;

la_ssize_t Append(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// The uncompressed tar stream that libarchive's own writer makes of `files`,
// as the backup writer used it before.
std::string LibarchiveTar(const Files& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(ARCHIVE_OK, archive_write_open(a, &out, nullptr, Append, nullptr));
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_entry_set_mtime(e, kWhen, 0);
    EXPECT_EQ(ARCHIVE_OK, archive_write_header(a, e));
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// What libarchive's gzip and tar reader finds in the file at `path`.
Files ReadBack(const std::string& path) {
  Files files;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(ARCHIVE_OK, archive_read_open_filename(a, path.c_str(), 1 << 16));
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    std::string data;
    char buffer[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, n);
    EXPECT_EQ(0, n) << archive_error_string(a);
    files.emplace_back(archive_entry_pathname(e), data);
  }
  EXPECT_EQ(ARCHIVE_EOF, r) << archive_error_string(a);
  archive_read_free(a);
  return files;
}

// The output of `command`, and whether it exited 0.
std::pair<bool, std::string> Shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) return {false, out};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  return {pclose(pipe) == 0, out};
}

std::string Data(size_t size, char seed) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i) s += std::string(1, seed) + std::to_string(i) + ",";
  s.resize(size);
  return s;
}

class TarGzWriterTest : public ::testing::Test {
 protected:
  // Writes `files` through a writer of `chunk` bytes a member, each in pieces
  // of `piece` bytes.
  bool Write(const Files& files, size_t chunk, unsigned threads, size_t piece) {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    bool ok;
    {
      TarGzWriter tar(fd, kWhen, chunk, threads);
      ok = true;
      for (const auto& [name, data] : files) {
        ok = ok && tar.Begin(name);
        for (size_t done = 0; ok && done < data.size(); done += piece) {
          ok = tar.Write(data.data() + done, std::min(piece, data.size() - done));
        }
        ok = ok && tar.End();
      }
      ok = ok && tar.Finish();
    }
    close(fd);
    return ok;
  }
  TempStateDir state_;
  const std::string path_ = state_.Path() + "/out.tgz";
};

// Files that end before, at and past a member, so that both header paths are
// taken, with and without workers: the tar stream is libarchive's own, and
// GNU tar and libarchive read it back.
TEST_F(TarGzWriterTest, TheArchiveIsLibarchivesTarInGzipMembers) {
  const size_t chunk = 1024;
  const Files files = {
      {"manifest.json", "{\"format_version\":1}"},
      {"services/empty.json", ""},
      {"services/block.json", Data(512, 'b')},
      {"services/under.json", Data(chunk - 1, 'u')},
      {"services/at.json", Data(chunk, 'a')},
      {"services/past.json", Data(chunk + 1, 'p')},
      {"services/long.json", Data(50 * chunk + 77, 'l')},
      {"services/last.json", Data(3, 'z')},
  };
  const std::string expected = LibarchiveTar(files);
  for (unsigned threads : {0u, 3u}) {
    for (size_t piece : {size_t{7}, size_t{100000}}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", pieces of " + std::to_string(piece));
      ASSERT_TRUE(Write(files, chunk, threads, piece));
      EXPECT_EQ(files, ReadBack(path_));
      auto [ok, tar] = Shell("gzip -dc '" + path_ + "'");
      ASSERT_TRUE(ok);
      EXPECT_TRUE(tar == expected) << "the tar stream differs from libarchive's";
      auto [listed, names] = Shell("tar -tzf '" + path_ + "'");
      EXPECT_TRUE(listed);
      std::string want;
      for (const auto& file : files) want += file.first + "\n";
      EXPECT_EQ(want, names);
    }
  }
}

TEST_F(TarGzWriterTest, MisuseAndWriteFailuresFail) {
  {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    TarGzWriter tar(fd, kWhen, 1024, 0);
    EXPECT_FALSE(tar.Write("x", 1)) << "data outside a file";
    EXPECT_EQ(EINVAL, tar.Error());
    close(fd);
  }
  {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    TarGzWriter tar(fd, kWhen, 1024, 0);
    EXPECT_TRUE(tar.Begin("a"));
    EXPECT_FALSE(tar.Finish()) << "an archive ended inside a file";
    close(fd);
  }
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  TarGzWriter tar(full, kWhen, 1024, 2);
  const std::string data = Data(100000, 'f');
  const bool ok = tar.Begin("big") && tar.Write(data.data(), data.size()) && tar.End();
  EXPECT_FALSE(ok && tar.Finish());
  EXPECT_EQ(ENOSPC, tar.Error());
  close(full);
}

}  // namespace
}  // namespace sandbox
