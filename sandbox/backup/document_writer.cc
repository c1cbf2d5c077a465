// RapidJSON's writer keeps no document: each value goes to the buffer as it
// is written. Most items hold only printable ASCII, which JSON takes as it
// stands: those are copied into place, and RapidJSON escapes and checks the
// rest. Either way the text is the same.
#include "sandbox/backup/document_writer.h"

#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace sandbox {
namespace {

// A RapidJSON output stream into a sink, through one fixed buffer.
class SinkStream {
 public:
  using Ch = char;
  explicit SinkStream(DocumentSink& sink) : sink_(sink) {}
  void Put(char c) {
    buffer_[used_++] = c;
    if (used_ == sizeof buffer_) Flush();
  }
  void Append(const char* data, size_t size) {
    while (size > 0) {
      const size_t n = std::min(size, sizeof buffer_ - used_);
      std::memcpy(buffer_ + used_, data, n);
      used_ += n, data += n, size -= n;
      if (used_ == sizeof buffer_) Flush();
    }
  }
  template <size_t N>
  void Append(const char (&text)[N]) {
    Append(text, N - 1);
  }
  void Flush() {
    if (ok_ && used_ > 0) ok_ = sink_.Write(buffer_, used_);
    used_ = 0;
  }
  bool Ok() const { return ok_; }

 private:
  DocumentSink& sink_;
  char buffer_[1 << 16];
  size_t used_ = 0;
  bool ok_ = true;
};

using ItemWriter =
    rapidjson::Writer<SinkStream, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteValidateEncodingFlag>;

enum class Kind { kUser, kGroup, kShare };

bool Text(ItemWriter& w, const std::string& s) {
  return w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

bool Names(ItemWriter& w, const std::vector<std::string>& names) {
  if (!w.StartArray()) return false;
  for (const std::string& name : names) {
    if (!Text(w, name)) return false;
  }
  return w.EndArray();
}

// Keys in the order jsoncpp writes them, so the text matches what earlier
// exports held.
bool WriteItem(ItemWriter& w, Kind kind, const ListItem& item) {
  if (!w.StartObject()) return false;
  bool ok;
  if (kind == Kind::kUser) {
    ok = w.Key("admin") && w.Bool(item.admin) && w.Key("description") &&
         Text(w, item.description) && w.Key("groups") && Names(w, item.links) && w.Key("name") &&
         Text(w, item.name) && w.Key("uid") && w.Int64(item.number);
  } else if (kind == Kind::kGroup) {
    ok = w.Key("gid") && w.Int64(item.number) && w.Key("members") && Names(w, item.links) &&
         w.Key("name") && Text(w, item.name);
  } else {
    ok = w.Key("description") && Text(w, item.description) && w.Key("name") && Text(w, item.name) &&
         w.Key("path") && Text(w, item.path) && w.Key("volume") && Text(w, item.volume);
  }
  return ok && w.EndObject();
}

// True when JSON holds `s` between quotes as it stands: printable ASCII
// without a quote or a backslash.
bool Plain(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

bool PlainItem(Kind kind, const ListItem& item) {
  if (!Plain(item.name)) return false;
  if (kind == Kind::kShare)
    return Plain(item.description) && Plain(item.volume) && Plain(item.path);
  if (kind == Kind::kUser && !Plain(item.description)) return false;
  for (const std::string& link : item.links) {
    if (!Plain(link)) return false;
  }
  return true;
}

void Quoted(SinkStream& out, const std::string& s) {
  out.Put('"');
  out.Append(s.data(), s.size());
  out.Put('"');
}

void Number(SinkStream& out, long long n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.Append(digits, static_cast<size_t>(end - digits));
}

void PlainNames(SinkStream& out, const std::vector<std::string>& names) {
  out.Put('[');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.Put(',');
    Quoted(out, names[i]);
  }
  out.Put(']');
}

// The text WriteItem gives, for an item that PlainItem accepts.
void WritePlainItem(SinkStream& out, Kind kind, const ListItem& item) {
  if (kind == Kind::kUser) {
    if (item.admin) {
      out.Append("{\"admin\":true,\"description\":");
    } else {
      out.Append("{\"admin\":false,\"description\":");
    }
    Quoted(out, item.description);
    out.Append(",\"groups\":");
    PlainNames(out, item.links);
    out.Append(",\"name\":");
    Quoted(out, item.name);
    out.Append(",\"uid\":");
    Number(out, item.number);
  } else if (kind == Kind::kGroup) {
    out.Append("{\"gid\":");
    Number(out, item.number);
    out.Append(",\"members\":");
    PlainNames(out, item.links);
    out.Append(",\"name\":");
    Quoted(out, item.name);
  } else {
    out.Append("{\"description\":");
    Quoted(out, item.description);
    out.Append(",\"name\":");
    Quoted(out, item.name);
    out.Append(",\"path\":");
    Quoted(out, item.path);
    out.Append(",\"volume\":");
    Quoted(out, item.volume);
  }
  out.Put('}');
}

}  // namespace

bool WriteListDocument(const std::string& id, ListItemCursor& items, DocumentSink& sink) {
  const Kind kind = id == "user" ? Kind::kUser : id == "group" ? Kind::kGroup : Kind::kShare;
  SinkStream stream(sink);
  // Each item is a value of its own to the writer; the list around them is ours.
  ItemWriter writer(stream);
  ListItem item;
  stream.Append("{\"items\":[");
  bool ok = true, first = true;
  while (ok && stream.Ok()) {
    if (!items.Next(item)) break;
    if (!first) stream.Put(',');
    first = false;
    if (PlainItem(kind, item)) {
      WritePlainItem(stream, kind, item);
    } else {
      writer.Reset(stream);
      ok = WriteItem(writer, kind, item);
    }
  }
  stream.Append("]}");
  stream.Flush();
  if (!stream.Ok()) return false;
  if (!ok) errno = EILSEQ;  // the writer refuses only text that is not UTF-8
  return ok;
}

}  // namespace sandbox
