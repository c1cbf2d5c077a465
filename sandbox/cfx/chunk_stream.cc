#include "sandbox/cfx/chunk_stream.h"

#include <rapidjson/encodings.h>
#include <rapidjson/stream.h>

#include <cstdint>
#include <cstring>

namespace sandbox {
namespace {

struct NoOutput {
  void Put(char) {}
};

}  // namespace

bool IsUtf8(const char* s, size_t n) {
  const char* const end = s + n;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (s < end) {
    while (end - s >= 8) {
      uint64_t word;
      std::memcpy(&word, s, sizeof word);
      if (word & kHighBits) break;
      s += 8;
    }
    if (s == end) break;
    if (!(static_cast<unsigned char>(*s) & 0x80)) {
      ++s;
      continue;
    }
    // One sequence by RapidJSON's own rule; the NUL after the string ends
    // one cut short.
    rapidjson::StringStream in(s);
    NoOutput out;
    if (!rapidjson::UTF8<>::Validate(in, out)) return false;
    s = in.src_;
  }
  return true;
}

}  // namespace sandbox
