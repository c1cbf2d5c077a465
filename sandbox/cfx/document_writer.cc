// RapidJSON's writer keeps no document: each value goes to the buffer as it
// is written. Most items hold only printable ASCII, which JSON takes as it
// stands: those are copied into place, and RapidJSON escapes and checks the
// rest. Either way the text is the same.
#include "sandbox/cfx/document_writer.h"

#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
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

const std::string& TextIn(const ListItem& item, Slot slot) {
  switch (slot) {
    case Slot::kName:
      return item.name;
    case Slot::kVolume:
      return item.volume;
    case Slot::kPath:
      return item.path;
    default:
      return item.description;
  }
}

bool WriteField(ItemWriter& w, const Field& f, const ListItem& item) {
  if (!w.Key(f.key)) return false;
  switch (f.slot) {
    case Slot::kNumber:
      return w.Int64(item.number);
    case Slot::kAdmin:
      return w.Bool(item.admin);
    case Slot::kLinks:
      return Names(w, item.links);
    default:
      return Text(w, TextIn(item, f.slot));
  }
}

// Keys in the order jsoncpp writes them (the forms' key order), so the text
// matches what earlier exports held.
bool WriteItem(ItemWriter& w, const std::vector<const Field*>& keys, const ListItem& item) {
  if (!w.StartObject()) return false;
  for (const Field* f : keys) {
    if (!WriteField(w, *f, item)) return false;
  }
  return w.EndObject();
}

// True when JSON holds `s` between quotes as it stands: printable ASCII
// without a quote or a backslash.
bool Plain(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

bool PlainItem(const std::vector<const Field*>& keys, const ListItem& item) {
  for (const Field* f : keys) {
    if (f->slot == Slot::kLinks) {
      for (const std::string& link : item.links) {
        if (!Plain(link)) return false;
      }
    } else if (f->slot != Slot::kNumber && f->slot != Slot::kAdmin &&
               !Plain(TextIn(item, f->slot))) {
      return false;
    }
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
void WritePlainItem(SinkStream& out, const std::vector<const Field*>& keys, const ListItem& item) {
  char separator = '{';
  for (const Field* f : keys) {
    out.Put(separator);
    separator = ',';
    out.Put('"');
    out.Append(f->key, std::strlen(f->key));
    out.Append("\":");
    switch (f->slot) {
      case Slot::kNumber:
        Number(out, item.number);
        break;
      case Slot::kAdmin:
        if (item.admin) {
          out.Append("true");
        } else {
          out.Append("false");
        }
        break;
      case Slot::kLinks:
        PlainNames(out, item.links);
        break;
      default:
        Quoted(out, TextIn(item, f->slot));
    }
  }
  out.Put('}');
}

}  // namespace

bool WriteListDocument(const std::string& id, ListItemCursor& items, DocumentSink& sink) {
  const std::vector<const Field*>& keys = KeyOrderOf(id);
  if (keys.empty() || !FindService(id)->is_list)
    throw std::invalid_argument(id + " is not a list service");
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
    if (PlainItem(keys, item)) {
      WritePlainItem(stream, keys, item);
    } else {
      writer.Reset(stream);
      ok = WriteItem(writer, keys, item);
    }
  }
  stream.Append("]}");
  stream.Flush();
  if (!stream.Ok()) return false;
  if (!ok) errno = EILSEQ;  // the writer refuses only text that is not UTF-8
  return ok;
}

}  // namespace sandbox
