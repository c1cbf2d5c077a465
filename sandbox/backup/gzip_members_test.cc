#include "sandbox/backup/gzip_members.h"

#include "sandbox/state/temp_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace sandbox {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Inflates every member of `gz` in turn, as gzip -d does; false on damage.
bool Gunzip(const std::string& gz, std::string* text, int* members) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  *members = 0;
  char out[4096];
  int rc = Z_OK;
  while (z.avail_in > 0) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    rc = inflate(&z, Z_NO_FLUSH);
    text->append(out, sizeof out - z.avail_out);
    if (rc == Z_STREAM_END) {
      ++*members;
      inflateReset(&z);
    } else if (rc != Z_OK) {
      break;
    }
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// A stream of `size` bytes that compresses, but not to nothing.
std::string Stream(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i)
    s += "{\"name\":\"user" + std::to_string(i * 7919) + "\"},";
  s.resize(size);
  return s;
}

class GzipMembersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = state_.Path() + "/out.gz";
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  // Writes `text` in pieces of `piece` bytes.
  static bool WriteInPieces(GzipMemberWriter& w, const std::string& text, size_t piece) {
    for (size_t done = 0; done < text.size(); done += piece) {
      if (!w.Write(text.data() + done, std::min(piece, text.size() - done))) return false;
    }
    return true;
  }
  TempStateDir state_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(GzipMembersTest, TheMembersInflateToTheStreamInOrder) {
  struct Case {
    size_t chunk;
    unsigned threads;
    size_t size;
    size_t piece;
    int members;
    bool workers;
  };
  // clang-format off
  const Case cases[] = {
      // chunk  threads  size     piece   members  workers
      {1024,    0,       0,       1,      0,       false},
      {1024,    0,       1,       1,      1,       false},
      {1024,    3,       1023,    100,    1,       false},  // fits one member: no thread
      {1024,    3,       1024,    1024,   1,       true},
      {1024,    0,       5000,    7,      5,       false},
      {1024,    3,       100000,  333,    98,      true},
      {4096,    1,       100000,  65536,  25,      true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE("chunk " + std::to_string(c.chunk) + ", threads " + std::to_string(c.threads) +
                 ", size " + std::to_string(c.size));
    ASSERT_EQ(0, ftruncate(fd_, 0));
    const std::string text = Stream(c.size);
    GzipMemberWriter w(fd_, c.chunk, c.threads);
    ASSERT_TRUE(WriteInPieces(w, text, c.piece));
    ASSERT_TRUE(w.Finish());
    EXPECT_EQ(c.workers, w.Workers() > 0);
    std::string back;
    int members = 0;
    const std::string gz = ReadAll(path_);
    if (c.size == 0) {
      EXPECT_TRUE(gz.empty());
      continue;
    }
    ASSERT_TRUE(Gunzip(gz, &back, &members));
    EXPECT_EQ(c.members, members);
    EXPECT_TRUE(back == text) << "the stream came back changed";
    // Level 6 on each member: a repetitive stream shrinks well.
    if (c.size >= 5000) {
      EXPECT_LT(gz.size(), text.size() / 3);
    }
  }
}

// A place kept for a member given later, before or after the ring has
// written the place out.
TEST_F(GzipMembersTest, AKeptPlaceTakesItsMemberWhenItComes) {
  const std::string header(512, 'h');
  const std::string member = GzipMember(header.data(), header.size(), 0);
  ASSERT_FALSE(member.empty());
  EXPECT_EQ(member.size(), GzipMember(std::string(512, 'x').data(), 512, 0).size())
      << "a stored member's length depends on the length of its data only";
  for (size_t after : {size_t{10}, size_t{1000}, size_t{200000}}) {
    SCOPED_TRACE("bytes after the place: " + std::to_string(after));
    ASSERT_EQ(0, ftruncate(fd_, 0));
    const std::string before = Stream(3000), rest = Stream(after);
    GzipMemberWriter w(fd_, 1024, 2);
    ASSERT_TRUE(w.Write(before.data(), before.size()));
    const uint64_t place = w.Reserve(member.size());
    ASSERT_TRUE(w.Write(rest.data(), rest.size()));
    ASSERT_TRUE(w.Fill(place, member));
    ASSERT_TRUE(w.Finish());
    std::string back;
    int members = 0;
    ASSERT_TRUE(Gunzip(ReadAll(path_), &back, &members));
    EXPECT_TRUE(back == before + header + rest) << "the kept place holds the wrong bytes";
  }
}

TEST_F(GzipMembersTest, FailuresAreReportedWithTheirCause) {
  {
    GzipMemberWriter w(fd_, 1024, 0);
    const uint64_t place = w.Reserve(100);
    EXPECT_FALSE(w.Fill(place, std::string(99, 'x')));
    EXPECT_EQ(EFBIG, w.Error());
    EXPECT_FALSE(w.Write("x", 1));
    EXPECT_FALSE(w.Finish());
  }
  for (unsigned threads : {0u, 2u}) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    GzipMemberWriter w(full, 1024, threads);
    const std::string text = Stream(50000);
    bool written = WriteInPieces(w, text, 1000);
    EXPECT_FALSE(written && w.Finish()) << threads;
    EXPECT_EQ(ENOSPC, w.Error()) << threads;
    close(full);
  }
}

}  // namespace
}  // namespace sandbox
