#include "entry/log_escape.h"

#include <cstddef>

namespace entry {
namespace {

void Escape(std::string& out, unsigned char byte) {
  out += '#';
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

// The length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong
// form, no surrogate, nothing above U+10FFFF), or 0.
size_t SequenceLength(const unsigned char* p, size_t left) {
  unsigned char b = p[0];
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < n || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string EscapeLogMessage(const std::string& message) {
  size_t size = message.size();
  if (size > 0 && message[size - 1] == '\n') --size;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(message.data());
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size;) {
    unsigned char b = p[i];
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t n = b >= 0x80 ? SequenceLength(p + i, size - i) : 0;
    // U+0080 to U+009F are controls too: C2 80 to C2 9F.
    if (n == 0 || (n == 2 && b == 0xC2 && p[i + 1] <= 0x9F)) {
      for (size_t k = 0; k < (n == 0 ? 1 : n); ++k) Escape(out, p[i + k]);
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(message, i, n);
    i += n;
  }
  return out;
}

}  // namespace entry
