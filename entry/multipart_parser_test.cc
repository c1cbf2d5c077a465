#include "entry/multipart_parser.h"

#include <gtest/gtest.h>

#include <vector>

namespace entry {
namespace {

// Writes what the parser reports as one line per part: name, file name, body.
class Recorder : public MultipartHandler {
 public:
  bool OnPartBegin(const PartHead& head) override {
    log += head.name + (head.is_file ? "[" + head.filename + "]" : "") + "=";
    return true;
  }
  bool OnPartData(std::string_view data) override {
    log.append(data.data(), data.size());
    max_piece = std::max(max_piece, data.size());
    return stop_after_bytes < 0 || (stop_after_bytes -= static_cast<long>(data.size())) > 0;
  }
  bool OnPartEnd() override {
    log += ";";
    return true;
  }
  std::string log;
  size_t max_piece = 0;
  long stop_after_bytes = -1;
};

MultipartParser::Status Parse(const std::string& boundary, const std::string& body, size_t chunk,
                              Recorder& rec) {
  MultipartParser parser(boundary, rec);
  for (size_t at = 0; at < body.size(); at += chunk) {
    MultipartParser::Status s = parser.Feed(std::string_view(body).substr(at, chunk));
    if (s != MultipartParser::Status::kOk) return s;
  }
  return parser.Finish();
}

const char kFileHead[] =
    "Content-Disposition: form-data; name=\"cfx_file\"; filename=\"a b.cfx\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n";

TEST(MultipartParserTest, ReadsPartsWhateverTheChunking) {
  struct Case {
    const char* label;
    std::string body;
    std::string log;
  } cases[] = {
      {"one field", "--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XB--\r\n",
       "a=1;"},
      {"preamble and epilogue",
       "junk\r\n--XB\r\ncontent-disposition: form-data; name=a\r\n\r\nv\r\n--XB--tail", "a=v;"},
      {"file and field",
       std::string("--XB\r\n") + kFileHead + "\x1f\x8b\r\n--X\r\n\r\n--XB\r\n" +
           "Content-Disposition: form-data; name=\"api\"\r\n\r\nVELT\r\n--XB--\r\n",
       "cfx_file[a b.cfx]=\x1f\x8b\r\n--X\r\n;api=VELT;"},
      {"empty body and padded delimiter",
       "--XB  \r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--XB--", "e=;"},
      {"quoted name with semicolon, backslash kept",
       "--XB\r\nContent-Disposition: form-data; name=\"q; x\"; filename=\"C:\\a%22.cfx\"\r\n\r\n"
       "z\r\n--XB--",
       "q; x[C:\\a%22.cfx]=z;"},
      {"boundary-like text inside a body",
       "--XB\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n--XB\r\n-XB\r\r\n--XB--",
       "t=--XB\r\n-XB\r;"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{64}, c.body.size()}) {
      Recorder rec;
      EXPECT_EQ(Parse("XB", c.body, chunk, rec), MultipartParser::Status::kOk)
          << c.label << ", chunk " << chunk;
      EXPECT_EQ(rec.log, c.log) << c.label << ", chunk " << chunk;
    }
  }
}

TEST(MultipartParserTest, RefusesMalformedBodies) {
  struct Case {
    const char* label;
    std::string body;
  } cases[] = {
      {"no delimiter at all", "hello"},
      {"no closing delimiter", "--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1"},
      {"garbage after delimiter",
       "--XB!\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n--XB--"},
      {"part without disposition", "--XB\r\nContent-Type: text/plain\r\n\r\n1\r\n--XB--"},
      {"disposition without name", "--XB\r\nContent-Disposition: form-data\r\n\r\n1\r\n--XB--"},
      {"not form-data", "--XB\r\nContent-Disposition: attachment; name=a\r\n\r\n1\r\n--XB--"},
      {"header line without colon", "--XB\r\nbroken\r\n\r\n1\r\n--XB--"},
      {"unterminated quote", "--XB\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n--XB--"},
      {"header block too long", "--XB\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " +
                                    std::string(MultipartParser::kMaxHeaderBytes, 'p') +
                                    "\r\n\r\n1\r\n--XB--"},
      {"endless padding", "--XB" + std::string(100, ' ') + "\r\n"},
      // A delimiter is followed by CRLF (after padding) or by "--", nothing else,
      // even when a whole part follows the stray bytes.
      {"two other bytes after the delimiter",
       "--XBxxContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XB--"},
      {"one dash and another byte",
       "--XB-xContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XB--"},
      {"padding then other bytes",
       "--XB  xxContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XB--"},
      {"a bare line feed", "--XB\n\rContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XB--"},
      {"a part with no header lines", "--XB\r\n\r\n1\r\n--XB--"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, c.body.size()}) {
      Recorder rec;
      EXPECT_EQ(Parse("XB", c.body, chunk, rec), MultipartParser::Status::kMalformed)
          << c.label << ", chunk " << chunk;
    }
  }
}

// A part with no header lines has no name: it is refused as soon as its
// blank line is in, not when the header limit or the body's end is reached.
TEST(MultipartParserTest, APartWithNoHeaderLinesIsRefusedAtOnce) {
  Recorder rec;
  MultipartParser parser("XB", rec);
  EXPECT_EQ(parser.Feed("--XB\r\n\r\nno headers, and more to come"),
            MultipartParser::Status::kMalformed);
  EXPECT_EQ(rec.log, "");
}

TEST(MultipartParserTest, LargePartPassesInBoundedPieces) {
  std::string payload(3 << 20, 'x');
  for (size_t i = 0; i < payload.size(); i += 4093) payload[i] = '\r';
  std::string body = std::string("--XB\r\n") + kFileHead + payload + "\r\n--XB--\r\n";
  Recorder rec;
  ASSERT_EQ(Parse("XB", body, 64 * 1024, rec), MultipartParser::Status::kOk);
  EXPECT_EQ(rec.log, "cfx_file[a b.cfx]=" + payload + ";");
  EXPECT_LE(rec.max_piece, size_t{64 * 1024 + 16});
}

TEST(MultipartParserTest, HandlerCanStopTheParse) {
  std::string body = std::string("--XB\r\n") + kFileHead + std::string(1000, 'y') + "\r\n--XB--";
  Recorder rec;
  rec.stop_after_bytes = 10;
  MultipartParser parser("XB", rec);
  EXPECT_EQ(parser.Feed(body), MultipartParser::Status::kStopped);
  EXPECT_EQ(parser.Feed("more"), MultipartParser::Status::kStopped);
  EXPECT_EQ(parser.Finish(), MultipartParser::Status::kStopped);
}

TEST(MultipartParserTest, BoundaryFromContentType) {
  struct Case {
    const char* type;
    const char* boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryA1", "----WebKitFormBoundaryA1"},
      {"Multipart/Form-Data;boundary=\"a b\"", "a b"},
      {"multipart/form-data; charset=utf-8; boundary=z", "z"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/mixed; boundary=z", ""},
      {"application/json", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MultipartBoundary(c.type), c.boundary) << c.type;
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b')), "");
}

}  // namespace
}  // namespace entry
