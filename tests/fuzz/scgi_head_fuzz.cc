// The entry's reading of an SCGI request head on arbitrary bytes: read from a
// stream it takes exactly the head and leaves the rest for the body; what it
// accepts parses the same as its content alone, holds CONTENT_LENGTH of
// digits and no name twice, empty or holding '='.
#include "entry/scgi_header.h"
#include "tests/fuzz/fuzz_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string why;
  if (auto parsed = entry::ParseScgiHead(input, &why)) {
    std::set<std::string> names;
    bool length = false;
    for (const auto& [name, value] : *parsed) {
      fuzzsupport::Require(!name.empty() && name.find('=') == std::string::npos, "a bad name");
      fuzzsupport::Require(names.insert(name).second, "a name twice");
      if (name == "CONTENT_LENGTH") {
        length = true;
        fuzzsupport::Require(
            !value.empty() && value.find_first_not_of("0123456789") == std::string::npos,
            "a length that is not digits");
      }
    }
    fuzzsupport::Require(length, "no CONTENT_LENGTH");
  } else {
    fuzzsupport::Require(!why.empty(), "a refusal without its reason");
  }

  // The same bytes on a stream, the end of the stream behind them.
  int pair[2];
  if (size > 60000 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  if (write(pair[0], data, size) != static_cast<ssize_t>(size)) {
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  shutdown(pair[0], SHUT_WR);
  auto read = entry::ReadScgiHead(pair[1], 1000, &why);
  if (read) {
    // A whole netstring: its content is what was parsed, and the rest is left.
    const size_t colon = input.find(':');
    fuzzsupport::Require(colon != std::string::npos, "accepted without a length");
    const size_t length = std::stoul(input.substr(0, colon));
    fuzzsupport::Require(input.size() >= colon + length + 2 && input[colon + 1 + length] == ',',
                         "accepted without its comma");
    auto alone = entry::ParseScgiHead(input.substr(colon + 1, length), &why);
    fuzzsupport::Require(alone && *alone == *read, "read and parsed differ");
    std::string rest;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pair[1], buffer, sizeof buffer)) > 0) rest.append(buffer, n);
    fuzzsupport::Require(rest == input.substr(colon + length + 2), "took bytes past the head");
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}
