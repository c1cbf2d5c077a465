// The entry's streaming multipart reader on arbitrary bodies: however the body
// is cut into pieces on its way in, the parts, their headers, their contents
// and the outcome are the same as when it arrives whole. The first byte seeds
// the cuts; the rest is the body, with the boundary "XB".
#include "entry/multipart_parser.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using entry::MultipartParser;

// Everything the parser reported, in order, as text.
class Recorder : public entry::MultipartHandler {
 public:
  bool OnPartBegin(const entry::PartHead& head) override {
    events_.push_back("begin " + head.name + "|" + (head.is_file ? "file|" : "field|") +
                      head.filename + "|" + head.content_type);
    events_.emplace_back("data ");
    return true;
  }
  bool OnPartData(std::string_view data) override {
    fuzzsupport::Require(!events_.empty(), "data only inside a part");
    events_.back().append(data);  // pieces of one part are joined
    return true;
  }
  bool OnPartEnd() override {
    events_.emplace_back("end");
    return true;
  }
  const std::vector<std::string>& events() const { return events_; }

 private:
  std::vector<std::string> events_;
};

struct Outcome {
  MultipartParser::Status fed;
  MultipartParser::Status finished;
  std::vector<std::string> events;
};

// Feeds `body` in pieces whose sizes come from `seed` (0: whole).
Outcome Parse(std::string_view body, uint8_t seed) {
  Recorder recorder;
  MultipartParser parser("XB", recorder);
  MultipartParser::Status fed = MultipartParser::Status::kOk;
  uint32_t state = seed * 2654435761u + 1;
  while (!body.empty() && fed == MultipartParser::Status::kOk) {
    size_t size = body.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      size = std::min<size_t>(body.size(), 1 + (state >> 16) % 40);
    }
    fed = parser.Feed(body.substr(0, size));
    body.remove_prefix(size);
  }
  const MultipartParser::Status finished =
      fed == MultipartParser::Status::kOk ? parser.Finish() : fed;
  return {fed, finished, recorder.events()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzsupport::Require;
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = Parse(body, 0);
  const Outcome cut = Parse(body, static_cast<uint8_t>(data[0] | 1));
  Require(whole.finished == cut.finished, "the outcome does not depend on the cuts");
  if (whole.finished == MultipartParser::Status::kOk) {
    Require(whole.events == cut.events, "the parts do not depend on the cuts");
  }
  return 0;
}
