// The JSON events come from RapidJSON's SAX reader; each item is built as a
// small jsoncpp value because that is what the rest of the library validates.
#include "sandbox/backup/document_reader.h"

#include "sandbox/backup/chunk_stream.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace sandbox {
namespace {

// Builds jsoncpp values from the events; in list mode every element of the
// root's "items" is handed on once complete instead of being kept.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  Builder(const ItemHandler* items, Json::Value* whole) : items_(items), whole_(whole) {}

  bool Null() { return Add(Json::Value()); }
  bool Bool(bool b) { return Add(Json::Value(b)); }
  bool Int(int i) { return Add(Json::Value(static_cast<Json::LargestInt>(i))); }
  bool Uint(unsigned u) { return Add(Json::Value(static_cast<Json::LargestInt>(u))); }
  bool Int64(int64_t i) { return Add(Json::Value(static_cast<Json::LargestInt>(i))); }
  bool Uint64(uint64_t u) {
    // As jsoncpp reads them: signed while they fit, unsigned beyond.
    if (u <= static_cast<uint64_t>(std::numeric_limits<Json::LargestInt>::max()))
      return Add(Json::Value(static_cast<Json::LargestInt>(u)));
    return Add(Json::Value(static_cast<Json::LargestUInt>(u)));
  }
  bool Double(double d) { return Add(Json::Value(d)); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Add(Json::Value(s, s + n)); }
  bool StartObject() { return Open(Json::Value(Json::objectValue)); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    Json::Value* parent = stack_.back();
    key_.assign(s, n);
    if (parent->isMember(key_)) return Fail("repeated key \"" + key_ + "\"");
    // The key is taken now, so a repeat is caught before its value arrives.
    (*parent)[key_] = Json::Value();
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() {
    if (items_ != nullptr && stack_.size() == 1 && key_ == "items" && stack_[0]->isObject()) {
      (*stack_[0])["items"] = Json::Value(Json::arrayValue);
      stack_.push_back(nullptr);  // the items themselves are not kept
      return true;
    }
    return Open(Json::Value(Json::arrayValue));
  }
  bool EndArray(rapidjson::SizeType) {
    if (stack_.back() == nullptr) {
      stack_.pop_back();
      saw_items_ = true;
      return true;
    }
    return Close();
  }

  const std::string& Why() const { return why_; }
  bool SawItems() const { return saw_items_; }

 private:
  bool Fail(const std::string& why) {
    why_ = why;
    return false;
  }

  // The place of a new value in the innermost open container.
  Json::Value* Slot() {
    if (stack_.empty()) return whole_;
    Json::Value* parent = stack_.back();
    if (parent == nullptr) {
      item_ = Json::Value();
      return &item_;
    }
    if (parent->isArray()) return &parent->append(Json::Value());
    return &(*parent)[key_];
  }

  bool Add(Json::Value&& v) {
    Json::Value* place = Slot();
    *place = std::move(v);
    return place == &item_ ? Deliver() : true;
  }

  bool Open(Json::Value&& v) {
    if (stack_.size() >= kMaxJsonDepth) return Fail("nested too deep");
    Json::Value* place = Slot();
    *place = std::move(v);
    stack_.push_back(place);
    return true;
  }

  bool Close() {
    Json::Value* done = stack_.back();
    stack_.pop_back();
    return done == &item_ ? Deliver() : true;
  }

  bool Deliver() {
    std::string why;
    if (!(*items_)(item_, &why)) return Fail(why);
    return true;
  }

  const ItemHandler* items_;
  Json::Value* whole_;
  std::vector<Json::Value*> stack_;
  std::string key_;
  Json::Value item_;
  bool saw_items_ = false;
  std::string why_;
};

bool Refuse(DocumentFault* fault, bool source, const std::string& message) {
  fault->source = source;
  fault->message = message;
  return false;
}

}  // namespace

bool ReadDocument(ByteSource& source, size_t limit, const ItemHandler* items, Json::Value* whole,
                  DocumentFault* fault) {
  DocumentFault ignored;
  if (fault == nullptr) fault = &ignored;
  Json::Value local;
  if (whole == nullptr) whole = &local;
  *whole = Json::Value();
  ChunkStream stream(source, limit);
  Builder builder(items, whole);
  rapidjson::Reader reader;
  rapidjson::ParseResult parsed = reader.Parse<kJsonParseFlags>(stream, builder);
  if (stream.Failed()) return Refuse(fault, stream.SourceFailed(), stream.Why());
  if (!parsed) {
    std::string why = builder.Why();
    if (why.empty()) {
      why = std::string(rapidjson::GetParseError_En(parsed.Code())) + " at byte " +
            std::to_string(parsed.Offset());
    }
    return Refuse(fault, false, why);
  }
  // The reader stops at a NUL byte as if the text ended there.
  if (!stream.AtEnd()) return Refuse(fault, false, "bytes after the JSON value");
  if (items != nullptr && !builder.SawItems()) {
    return Refuse(fault, false, "\"items\" must be an array");
  }
  return true;
}

}  // namespace sandbox
