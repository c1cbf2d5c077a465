// The input side shared by the backup file's JSON readers: a RapidJSON input
// stream over a ByteSource with one fixed buffer, and the parse settings that
// make RapidJSON take JSON the way the backup reader takes it.
#pragma once

#include "sandbox/cfx/byte_source.h"

#include <rapidjson/reader.h>

#include <cstddef>
#include <string>
#include <vector>

namespace sandbox {

// Comments and trailing commas allowed, no recursion, strings taken as bytes.
constexpr unsigned kJsonParseBytesFlags = rapidjson::kParseIterativeFlag |
                                          rapidjson::kParseCommentsFlag |
                                          rapidjson::kParseTrailingCommasFlag;
// The same with every string and key checked as UTF-8 while it is read.
constexpr unsigned kJsonParseFlags = kJsonParseBytesFlags | rapidjson::kParseValidateEncodingFlag;

// Whether the `n` bytes at `s`, followed by a NUL as RapidJSON hands strings
// to a handler, are UTF-8 as RapidJSON's own check takes it. A handler of a
// reader without that check calls it on each string and key: the same texts
// pass, and runs of ASCII cost a word at a time instead of a call a byte.
bool IsUtf8(const char* s, size_t n);
// At most this many containers open at once.
constexpr size_t kMaxJsonDepth = 1000;

// A RapidJSON input stream over a ByteSource with one fixed buffer; at most
// `limit` bytes are taken from the source.
class ChunkStream {
 public:
  using Ch = char;
  ChunkStream(ByteSource& source, size_t limit)
      : source_(source), limit_(limit), buffer_((size_t(1) << 16) + 1) {
    p_ = end_ = buffer_.data();
    Fill();
    // A byte order mark before the text is allowed, as the JSON readers we
    // replace allowed it; any other text that begins with its first byte is
    // not JSON anyway.
    if (static_cast<unsigned char>(Peek()) == 0xEF) {
      Take();
      const bool bom =
          static_cast<unsigned char>(Take()) == 0xBB && static_cast<unsigned char>(Take()) == 0xBF;
      if (!bom && !failed_) {
        failed_ = true;
        why_ = "not JSON text";
      }
    }
  }
  // The byte at the end of the data in hand is always a NUL, which is what
  // the reader must see at the end of the text.
  Ch Peek() const { return *p_; }
  Ch Take() {
    if (p_ == end_) return '\0';
    const Ch c = *p_++;
    if (p_ == end_) Fill();
    return c;
  }
  size_t Tell() const { return consumed_ + static_cast<size_t>(p_ - buffer_.data()); }
  // Not used by the reader without in-situ parsing.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  bool AtEnd() const { return p_ == end_; }
  bool Failed() const { return failed_; }
  bool SourceFailed() const { return source_failed_; }
  const std::string& Why() const { return why_; }

 private:
  void Fill() {
    consumed_ += static_cast<size_t>(end_ - buffer_.data());
    p_ = end_ = buffer_.data();
    *end_ = '\0';
    if (failed_) return;
    long n = source_.Read(buffer_.data(), buffer_.size() - 1);
    if (n >= 0) total_ += static_cast<size_t>(n);
    if (n < 0) {
      failed_ = source_failed_ = true;
      why_ = source_.Error();
    } else if (total_ > limit_) {
      failed_ = true;
      why_ = "entry too large";
    } else {
      end_ = buffer_.data() + n;
    }
    *end_ = '\0';
  }

  ByteSource& source_;
  size_t limit_;
  std::vector<char> buffer_;  // the data in hand, then a NUL
  char* p_ = nullptr;
  char* end_ = nullptr;
  size_t consumed_ = 0, total_ = 0;
  bool failed_ = false, source_failed_ = false;
  std::string why_;
};

}  // namespace sandbox
