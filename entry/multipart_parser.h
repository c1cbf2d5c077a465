// A streaming reader of multipart/form-data bodies that holds only a bounded
// window of the input, so that an upload of any size passes through fixed memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace entry {

// What the headers of one part say.
struct PartHead {
  std::string name;      // the form field's name
  bool is_file = false;  // the part carried a filename attribute
  std::string filename;  // the client's file name, as sent
  std::string content_type;
};

// Receives the parts in order; a false result stops the parser.
class MultipartHandler {
 public:
  virtual ~MultipartHandler() = default;
  virtual bool OnPartBegin(const PartHead& head) = 0;
  // Called zero or more times with consecutive pieces of the part's body.
  virtual bool OnPartData(std::string_view data) = 0;
  virtual bool OnPartEnd() = 0;
};

// The boundary of a multipart/form-data content type; empty when the type is
// another one or the boundary is missing or unusable.
std::string MultipartBoundary(std::string_view content_type);

class MultipartParser {
 public:
  enum class Status { kOk, kMalformed, kStopped };

  // The largest header block of one part that is accepted.
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;

  // `boundary` must be non-empty.
  MultipartParser(std::string boundary, MultipartHandler& handler);

  // Consumes the next bytes of the body. After a result other than kOk, every
  // later call returns the same result.
  Status Feed(std::string_view data);
  // Ends the body: kOk only when the closing delimiter was seen.
  Status Finish();

 private:
  enum class State { kPreamble, kDelimiterTail, kHeaders, kBody, kDone };

  Status Run();
  Status Fail(Status status);

  const std::string delimiter_;  // CRLF "--" boundary
  MultipartHandler& handler_;
  std::string window_;  // bytes received and not yet consumed
  State state_ = State::kPreamble;
  Status failed_ = Status::kOk;
};

}  // namespace entry
