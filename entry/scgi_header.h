// The head of one SCGI request as lighttpd's mod_scgi sends it: a netstring
// ("LENGTH:" then LENGTH bytes then ",") of NUL-terminated name and value
// pairs, the request's CGI variables; the body follows on the same stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace entry {

using CgiVariables = std::vector<std::pair<std::string, std::string>>;

// The largest head taken: the variables of a request are a few KiB (lighttpd
// takes at most 8 KiB of headers), so anything near this is not a request.
inline constexpr size_t kScgiMaxHead = 1u << 20;

// The variables of a whole netstring's content (without "LENGTH:" and ","):
// pairs of a non-empty name holding no '=' and a value, each ended by a NUL,
// no name twice, CONTENT_LENGTH among them as decimal digits. Anything else
// is refused, with the reason in *why.
std::optional<CgiVariables> ParseScgiHead(std::string_view content, std::string* why);

// Reads one head from `fd` and not a byte past it, so that the body is read
// from `fd` next; waits at most `patience_ms` for the whole of it.
std::optional<CgiVariables> ReadScgiHead(int fd, int patience_ms, std::string* why);

}  // namespace entry
