#include "entry/scgi_header.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace entry {
namespace {

using namespace std::string_literals;

std::string Netstring(const std::string& content) {
  return std::to_string(content.size()) + ":" + content + ",";
}

const std::string kHead =
    "CONTENT_LENGTH\0"
    "5\0"
    "SCGI\0"
    "1\0"
    "QUERY_STRING\0"
    "a=b\0"s;

TEST(ScgiHeadTest, ParsesPairsInOrderAndRefusesWhatNoServerSends) {
  std::string why;
  auto vars = ParseScgiHead(kHead, &why);
  ASSERT_TRUE(vars) << why;
  EXPECT_EQ(*vars, (CgiVariables{{"CONTENT_LENGTH", "5"}, {"SCGI", "1"}, {"QUERY_STRING", "a=b"}}));
  EXPECT_TRUE(
      ParseScgiHead("CONTENT_LENGTH\0"
                    "0\0"
                    "EMPTY\0"
                    "\0"s,
                    &why))
      << why;

  struct Case {
    const char* label;
    std::string content;
    const char* reason;
  };
  const Case cases[] = {
      {"nothing", "", "no CONTENT_LENGTH"},
      {"no length",
       "SCGI\0"
       "1\0"s,
       "no CONTENT_LENGTH"},
      {"length not a number",
       "CONTENT_LENGTH\0"
       "-1\0"s,
       "not a number"},
      {"length empty",
       "CONTENT_LENGTH\0"
       "\0"s,
       "not a number"},
      {"value unended",
       "CONTENT_LENGTH\0"
       "5"s,
       "without its value"},
      {"name unended", kHead + "X", "without its end"},
      {"empty name",
       kHead + "\0"
               "v\0"s,
       "empty or holds '='"},
      {"name with =",
       kHead + "A=B\0"
               "v\0"s,
       "empty or holds '='"},
      {"a name twice",
       kHead + "SCGI\0"
               "2\0"s,
       "SCGI twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    why.clear();
    EXPECT_FALSE(ParseScgiHead(c.content, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

class ScgiStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0); }
  void TearDown() override {
    for (int fd : pair_) {
      if (fd >= 0) close(fd);
    }
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(pair_[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int pair_[2] = {-1, -1};
};

TEST_F(ScgiStreamTest, ReadsTheHeadAndNotAByteOfTheBody) {
  // The head in pieces, as a stream may cut it, and the body behind it.
  const std::string whole = Netstring(kHead) + "hello";
  std::thread sender([&] {
    for (size_t at = 0; at < whole.size(); at += 7) {
      std::string piece = whole.substr(at, 7);
      if (write(pair_[0], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) return;
    }
  });
  std::string why;
  auto vars = ReadScgiHead(pair_[1], 10000, &why);
  sender.join();
  ASSERT_TRUE(vars) << why;
  EXPECT_EQ(vars->size(), 3u);
  char body[16] = {};
  EXPECT_EQ(read(pair_[1], body, sizeof body), 5);
  EXPECT_STREQ(body, "hello");
}

TEST_F(ScgiStreamTest, RefusesABrokenFramingOrAHeadThatNeverComes) {
  struct Case {
    const char* label;
    std::string sent;
    bool close_after;
    const char* reason;
  };
  const Case cases[] = {
      {"no length", ":" + kHead + ",", false, "not a netstring's length"},
      {"a letter in the length", "1x:", false, "not a netstring's length"},
      {"a length of 8 digits", "12345678:", false, "not a netstring's length"},
      {"longer than any head", std::to_string(kScgiMaxHead + 1) + ":", false, "a head of"},
      {"no closing comma", std::to_string(kHead.size()) + ":" + kHead + ";", false,
       "not ended by ','"},
      {"the stream ends inside", std::to_string(kHead.size()) + ":" + kHead.substr(0, 4), true,
       "the stream ended"},
      {"the rest never comes", std::to_string(kHead.size()) + ":" + kHead.substr(0, 4), false,
       "did not come in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    Send(c.sent);
    if (c.close_after) {
      close(pair_[0]);
      pair_[0] = -1;
    }
    std::string why;
    EXPECT_FALSE(ReadScgiHead(pair_[1], 200, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace entry
