// RapidJSON's writer keeps no document: each value goes to the buffer as it
// is written.
#include "sandbox/backup/document_writer.h"

#include <rapidjson/writer.h>

#include <cerrno>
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
  void Flush() {
    if (ok_ && used_ > 0) ok_ = sink_.write(buffer_, used_);
    used_ = 0;
  }
  bool ok() const { return ok_; }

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

// Keys in the order jsoncpp writes them, so the text matches what earlier
// exports held.
bool WriteItem(ItemWriter& w, const std::string& id, const ListItem& item) {
  if (!w.StartObject()) return false;
  bool ok;
  if (id == "user") {
    ok = w.Key("admin") && w.Bool(item.admin) && w.Key("description") &&
         Text(w, item.description) && w.Key("groups") && Names(w, item.links) && w.Key("name") &&
         Text(w, item.name) && w.Key("uid") && w.Int64(item.number);
  } else if (id == "group") {
    ok = w.Key("gid") && w.Int64(item.number) && w.Key("members") && Names(w, item.links) &&
         w.Key("name") && Text(w, item.name);
  } else {
    ok = w.Key("description") && Text(w, item.description) && w.Key("name") && Text(w, item.name) &&
         w.Key("path") && Text(w, item.path) && w.Key("volume") && Text(w, item.volume);
  }
  return ok && w.EndObject();
}

}  // namespace

bool WriteListDocument(const std::string& id, ListItemCursor& items, DocumentSink& sink) {
  SinkStream stream(sink);
  ItemWriter writer(stream);
  bool ok = writer.StartObject() && writer.Key("items") && writer.StartArray();
  ListItem item;
  while (ok && items.next(item)) ok = WriteItem(writer, id, item);
  ok = ok && writer.EndArray() && writer.EndObject();
  stream.Flush();
  if (!stream.ok()) return false;
  if (!ok) errno = EILSEQ;  // the writer refuses only text that is not UTF-8
  return ok;
}

}  // namespace sandbox
