#include "entry/multipart_parser.h"

#include <strings.h>

#include <algorithm>

namespace entry {
namespace {

// Linear white space that may pad a delimiter line.
constexpr size_t kMaxPadding = 64;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads `key=value` attributes after the first ";" of a header value, calling
// `on(key, value)` for each; false when a quoted string does not end.
template <typename F>
bool ForEachAttribute(std::string_view value, F on) {
  size_t semi = value.find(';');
  if (semi == std::string_view::npos) return true;
  std::string_view rest = value.substr(semi + 1);
  while (!rest.empty()) {
    rest = Trim(rest);
    size_t eq = rest.find_first_of("=;");
    if (eq == std::string_view::npos || rest[eq] == ';') {
      rest = eq == std::string_view::npos ? std::string_view() : rest.substr(eq + 1);
      continue;
    }
    std::string_view key = Trim(rest.substr(0, eq));
    rest = Trim(rest.substr(eq + 1));
    std::string parsed;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      // Browsers send a quote in a name as %22 and a backslash as itself, so
      // the text up to the next quote is the value, unescaped.
      for (; i < rest.size() && rest[i] != '"'; ++i) parsed.push_back(rest[i]);
      if (i >= rest.size()) return false;
      rest = rest.substr(i + 1);
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      size_t end = rest.find(';');
      parsed = std::string(Trim(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    on(key, parsed);
  }
  return true;
}

bool ParseHead(std::string_view block, PartHead& head) {
  bool disposition = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Disposition")) {
      std::string_view kind = Trim(value.substr(0, value.find(';')));
      if (!EqualsNoCase(kind, "form-data")) return false;
      disposition = true;
      bool ok = ForEachAttribute(value, [&](std::string_view key, const std::string& v) {
        if (EqualsNoCase(key, "name")) {
          head.name = v;
        } else if (EqualsNoCase(key, "filename")) {
          head.is_file = true;
          head.filename = v;
        }
      });
      if (!ok) return false;
    } else if (EqualsNoCase(name, "Content-Type")) {
      head.content_type = std::string(value);
    }
  }
  return disposition && !head.name.empty();
}

}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  std::string_view kind = Trim(content_type.substr(0, content_type.find(';')));
  if (!EqualsNoCase(kind, "multipart/form-data")) return std::string();
  std::string boundary;
  bool ok = ForEachAttribute(content_type, [&](std::string_view key, const std::string& v) {
    if (EqualsNoCase(key, "boundary")) boundary = v;
  });
  // A boundary has 1 to 70 characters; a longer one is not a browser's.
  if (!ok || boundary.size() > 70) return std::string();
  return boundary;
}

MultipartParser::MultipartParser(std::string boundary, MultipartHandler& handler)
    : delimiter_("\r\n--" + boundary), handler_(handler), window_("\r\n") {}

MultipartParser::Status MultipartParser::Fail(Status status) {
  failed_ = status;
  window_.clear();
  window_.shrink_to_fit();
  return status;
}

MultipartParser::Status MultipartParser::Feed(std::string_view data) {
  if (failed_ != Status::kOk) return failed_;
  if (state_ == State::kDone) return Status::kOk;  // the epilogue is ignored
  window_.append(data.data(), data.size());
  return Run();
}

MultipartParser::Status MultipartParser::Finish() {
  if (failed_ != Status::kOk) return failed_;
  return state_ == State::kDone ? Status::kOk : Fail(Status::kMalformed);
}

MultipartParser::Status MultipartParser::Run() {
  // The window starts with a virtual CRLF, so the first delimiter is found
  // like every other one, also at the very start of the body.
  for (;;) {
    std::string_view w(window_);
    switch (state_) {
      case State::kPreamble:
      case State::kBody: {
        size_t at = w.find(delimiter_);
        if (at == std::string_view::npos) {
          // Keep what could be the start of a delimiter; hand the rest on.
          size_t keep = std::min(w.size(), delimiter_.size() - 1);
          size_t ready = w.size() - keep;
          if (state_ == State::kBody && ready > 0 && !handler_.OnPartData(w.substr(0, ready))) {
            return Fail(Status::kStopped);
          }
          window_.erase(0, ready);
          return Status::kOk;
        }
        if (state_ == State::kBody) {
          if (at > 0 && !handler_.OnPartData(w.substr(0, at))) return Fail(Status::kStopped);
          if (!handler_.OnPartEnd()) return Fail(Status::kStopped);
        }
        window_.erase(0, at + delimiter_.size());
        state_ = State::kDelimiterTail;
        break;
      }
      case State::kDelimiterTail: {
        if (w.size() < 2) return Status::kOk;
        if (w.substr(0, 2) == "--") {
          state_ = State::kDone;
          window_.clear();
          window_.shrink_to_fit();
          return Status::kOk;
        }
        size_t i = 0;
        while (i < w.size() && IsBlank(w[i])) ++i;
        if (i > kMaxPadding) return Fail(Status::kMalformed);
        if (w.size() - i < 2) return Status::kOk;
        if (w.substr(i, 2) != "\r\n") return Fail(Status::kMalformed);
        window_.erase(0, i + 2);
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        // A part may have no header lines at all; then its blank line comes first.
        const bool bare = w.substr(0, 2) == "\r\n";
        const size_t end = bare ? 0 : w.find("\r\n\r\n");
        const size_t skip = bare ? 2 : 4;
        if (end == std::string_view::npos) {
          if (w.size() > kMaxHeaderBytes) return Fail(Status::kMalformed);
          return Status::kOk;
        }
        if (end > kMaxHeaderBytes) return Fail(Status::kMalformed);
        PartHead head;
        if (!ParseHead(w.substr(0, end), head)) return Fail(Status::kMalformed);
        if (!handler_.OnPartBegin(head)) return Fail(Status::kStopped);
        window_.erase(0, end + skip);
        state_ = State::kBody;
        break;
      }
      case State::kDone:
        return Status::kOk;
    }
  }
}

}  // namespace entry
