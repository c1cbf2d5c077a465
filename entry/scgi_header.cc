// Reading an SCGI request's head.
#include "entry/scgi_header.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

namespace entry {
namespace {

using Clock = std::chrono::steady_clock;

bool Refuse(std::string* why, const std::string& reason) {
  if (why != nullptr) *why = reason;
  return false;
}

// Reads exactly `size` bytes before `deadline`.
bool ReadExactly(int fd, char* data, size_t size, Clock::time_point deadline, std::string* why) {
  while (size > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Refuse(why, "the head did not come in time");
    pollfd ready{fd, POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return Refuse(why, std::string("poll: ") + strerror(errno));
    if (polled == 0) continue;
    ssize_t n = read(fd, data, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Refuse(why, std::string("read: ") + strerror(errno));
    if (n == 0) return Refuse(why, "the stream ended inside the head");
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<CgiVariables> ParseScgiHead(std::string_view content, std::string* why) {
  CgiVariables variables;
  std::set<std::string_view> names;
  bool has_length = false;
  while (!content.empty()) {
    const size_t name_end = content.find('\0');
    if (name_end == std::string_view::npos) {
      Refuse(why, "a name without its end");
      return std::nullopt;
    }
    const std::string_view name = content.substr(0, name_end);
    content.remove_prefix(name_end + 1);
    const size_t value_end = content.find('\0');
    if (value_end == std::string_view::npos) {
      Refuse(why, "a variable without its value");
      return std::nullopt;
    }
    const std::string_view value = content.substr(0, value_end);
    content.remove_prefix(value_end + 1);
    if (name.empty() || name.find('=') != std::string_view::npos) {
      Refuse(why, "a variable name that is empty or holds '='");
      return std::nullopt;
    }
    if (!names.insert(name).second) {
      Refuse(why, "the variable " + std::string(name) + " twice");
      return std::nullopt;
    }
    if (name == "CONTENT_LENGTH") {
      if (!AllDigits(value)) {
        Refuse(why, "a CONTENT_LENGTH that is not a number");
        return std::nullopt;
      }
      has_length = true;
    }
    variables.emplace_back(name, value);
  }
  if (!has_length) {
    Refuse(why, "no CONTENT_LENGTH");
    return std::nullopt;
  }
  return variables;
}

std::optional<CgiVariables> ReadScgiHead(int fd, int patience_ms, std::string* why) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(patience_ms);
  // The length, one byte at a time: nothing past the head may be taken from
  // the stream, and the length is a few bytes.
  size_t length = 0;
  int digits = 0;
  for (;;) {
    char c;
    if (!ReadExactly(fd, &c, 1, deadline, why)) return std::nullopt;
    if (c == ':' && digits > 0) break;
    if (c < '0' || c > '9' || ++digits > 7) {
      Refuse(why, "not a netstring's length");
      return std::nullopt;
    }
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  if (length > kScgiMaxHead) {
    Refuse(why, "a head of " + std::to_string(length) + " bytes");
    return std::nullopt;
  }
  std::string content(length + 1, '\0');
  if (!ReadExactly(fd, content.data(), content.size(), deadline, why)) return std::nullopt;
  if (content.back() != ',') {
    Refuse(why, "a netstring not ended by ','");
    return std::nullopt;
  }
  content.pop_back();
  return ParseScgiHead(content, why);
}

}  // namespace entry
