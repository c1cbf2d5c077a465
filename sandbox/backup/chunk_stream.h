// The input side shared by the backup file's JSON readers: a RapidJSON input
// stream over a ByteSource with one fixed buffer, and the parse settings that
// make RapidJSON take JSON the way the backup reader takes it.
#pragma once

#include "sandbox/backup/document_reader.h"

#include <rapidjson/reader.h>

#include <cstddef>
#include <string>
#include <vector>

namespace sandbox {

// UTF-8 checked, comments and trailing commas allowed, no recursion.
constexpr unsigned kJsonParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
    rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag;
// At most this many containers open at once.
constexpr size_t kMaxJsonDepth = 1000;

// A RapidJSON input stream over a ByteSource with one fixed buffer; at most
// `limit` bytes are taken from the source.
class ChunkStream {
 public:
  using Ch = char;
  ChunkStream(ByteSource& source, size_t limit)
      : source_(source), limit_(limit), buffer_(size_t(1) << 16) {
    fill();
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
  Ch Peek() const { return pos_ < end_ ? buffer_[pos_] : '\0'; }
  Ch Take() {
    if (pos_ >= end_) return '\0';
    Ch c = buffer_[pos_++];
    if (pos_ == end_) fill();
    return c;
  }
  size_t Tell() const { return consumed_ + pos_; }
  // Not used by the reader without in-situ parsing.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  bool atEnd() const { return pos_ >= end_; }
  bool failed() const { return failed_; }
  bool sourceFailed() const { return sourceFailed_; }
  const std::string& why() const { return why_; }

 private:
  void fill() {
    consumed_ += end_;
    pos_ = end_ = 0;
    if (failed_) return;
    long n = source_.read(buffer_.data(), buffer_.size());
    if (n < 0) {
      failed_ = sourceFailed_ = true;
      why_ = source_.error();
      return;
    }
    total_ += static_cast<size_t>(n);
    if (total_ > limit_) {
      failed_ = true;
      why_ = "entry too large";
      return;
    }
    end_ = static_cast<size_t>(n);
  }

  ByteSource& source_;
  size_t limit_;
  std::vector<char> buffer_;
  size_t pos_ = 0, end_ = 0, consumed_ = 0, total_ = 0;
  bool failed_ = false, sourceFailed_ = false;
  std::string why_;
};

}  // namespace sandbox
