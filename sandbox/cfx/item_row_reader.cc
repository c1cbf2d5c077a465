// The item form is checked event by event, with jsoncpp's reading of numbers
// (what ValidateServiceItem sees after ReadDocument), so that both paths accept
// the same texts; the fuzz target of the backup file holds them to it.
#include "sandbox/cfx/item_row_reader.h"

#include "sandbox/cfx/chunk_stream.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace sandbox {
namespace {

// The item form of the service, from the one table of forms.
struct Form {
  const Field* fields;
  size_t count;
};

Form FormOf(const std::string& service) {
  const ServiceInfo* info = FindService(service);
  if (info == nullptr || !info->is_list) return Form{nullptr, 0};
  const std::vector<Field>& fields = FieldsOf(service);
  return Form{fields.data(), fields.size()};
}

// One scalar of the text, typed as jsoncpp types what ReadDocument builds.
struct Scalar {
  enum Kind { kNull, kBool, kInt, kBigUint, kDouble, kString } kind;
  bool b = false;
  long long i = 0;  // kInt: the value, as jsoncpp's largest signed integer
  double d = 0;
  const char* s = nullptr;
  size_t n = 0;
};

// The value of an id (uid, gid): an integer, or a double without a fraction,
// that fits a signed 64-bit integer, from 0 to 4294967295.
bool IdOf(const Scalar& v, long long* out) {
  if (v.kind == Scalar::kInt) {
    *out = v.i;
  } else if (v.kind == Scalar::kDouble) {
    double whole = 0;
    if (!(v.d >= -9223372036854775808.0 && v.d < 9223372036854775808.0) ||
        std::modf(v.d, &whole) != 0.0)
      return false;
    *out = static_cast<long long>(v.d);
  } else {
    return false;  // kBigUint is beyond every id
  }
  return *out >= 0 && *out <= 0xFFFFFFFFll;
}

class RowBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RowBuilder> {
 public:
  RowBuilder(Form form, const RowHandler& rows, const ChunkStream& stream)
      : form_(form), rows_(rows), stream_(stream) {
    for (size_t f = 0; f < form_.count && f < kMaxFields; ++f)
      key_lengths_[f] = std::strlen(form_.fields[f].key);
  }

  bool Null() { return scalar(Scalar{Scalar::kNull}); }
  bool Bool(bool b) {
    Scalar v{Scalar::kBool};
    v.b = b;
    return scalar(v);
  }
  bool Int(int i) { return Integer(i); }
  bool Uint(unsigned u) { return Integer(u); }
  bool Int64(int64_t i) { return Integer(i); }
  bool Uint64(uint64_t u) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<long long>::max()))
      return Integer(static_cast<long long>(u));
    return scalar(Scalar{Scalar::kBigUint});
  }
  bool Double(double d) {
    Scalar v{Scalar::kDouble};
    v.d = d;
    return scalar(v);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!IsUtf8(s, n)) return NotUtf8();
    Scalar v{Scalar::kString};
    v.s = s;
    v.n = n;
    return scalar(v);
  }

  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!IsUtf8(s, n)) return NotUtf8();
    switch (where_) {
      case Where::kTop: {
        std::string key(s, n);
        if (!top_keys_.insert(key).second) return Text("repeated key \"" + key + "\"");
        pending_items_ = key == "items";
        where_ = Where::kTopValue;
        return true;
      }
      case Where::kItem:
        field_ = nullptr;
        for (size_t f = 0; f < form_.count; ++f) {
          const Field& field = form_.fields[f];
          if (n != key_lengths_[f] || std::memcmp(s, field.key, n) != 0) continue;
          if (seen_ & (1u << f)) return Text("repeated key \"" + std::string(s, n) + "\"");
          seen_ |= 1u << f;
          field_ = &field;
          break;
        }
        if (field_ == nullptr && !item_keys_.insert(std::string(s, n)).second)
          return Text("repeated key \"" + std::string(s, n) + "\"");
        where_ = Where::kItemValue;
        return true;
      case Where::kSkip:
        if (!skip_.back().keys.insert(std::string(s, n)).second)
          return Text("repeated key \"" + std::string(s, n) + "\"");
        return true;
      default:
        return Text("unexpected key");
    }
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    switch (where_) {
      case Where::kTop:
        where_ = Where::kEnd;
        return true;
      case Where::kItem:
        where_ = Where::kItems;
        return FinishItem();
      case Where::kSkip:
        return CloseSkip();
      default:
        return Text("unexpected end of object");
    }
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    switch (where_) {
      case Where::kItems:
        saw_items_ = true;
        where_ = Where::kTop;
        return true;
      case Where::kNames:
        where_ = Where::kItem;
        return true;
      case Where::kSkip:
        return CloseSkip();
      default:
        return Text("unexpected end of array");
    }
  }

  bool SawItems() const { return saw_items_; }
  size_t Count() const { return count_; }
  const RowFault& Fault() const { return fault_; }

 private:
  // Where the next event falls.
  enum class Where {
    kStart,      // before the document
    kTop,        // in the document object, before a key or its end
    kTopValue,   // after a key of the document object
    kItems,      // in "items", before an item or the end
    kItem,       // in an item, before a key or its end
    kItemValue,  // after a key of an item
    kNames,      // in a list of names of an item
    kSkip,       // in a value the row does not keep
    kEnd,        // after the document
  };
  // An object or array of a value the row does not keep; objects still may
  // not repeat a key.
  struct SkipFrame {
    bool object;
    std::set<std::string> keys;
  };

  bool Integer(long long i) {
    Scalar v{Scalar::kInt};
    v.i = i;
    return scalar(v);
  }

  bool Text(const std::string& why) {
    if (fault_.kind == RowFault::kNone) {
      fault_.kind = RowFault::kText;
      fault_.message = why;
    }
    return false;
  }
  bool Item(const std::string& why) {
    fault_.kind = RowFault::kItem;
    fault_.item = count_;
    fault_.message = why;
    return false;
  }
  bool Bad() { return Item(std::string("bad \"") + field_->key + "\""); }
  // What the reader's own check would say, at the end of the string.
  bool NotUtf8() {
    return Text(
        std::string(rapidjson::GetParseError_En(rapidjson::kParseErrorStringInvalidEncoding)) +
        " at byte " + std::to_string(stream_.Tell()));
  }

  bool Enter() {
    if (depth_ >= kMaxJsonDepth) return Text("nested too deep");
    ++depth_;
    return true;
  }

  bool BeginSkip(bool object, Where resume) {
    if (!Enter()) return false;
    resume_ = resume;
    skip_.push_back(SkipFrame{object, {}});
    where_ = Where::kSkip;
    return true;
  }
  bool CloseSkip() {
    skip_.pop_back();
    if (skip_.empty()) where_ = resume_;
    return true;
  }

  bool Open(bool object) {
    switch (where_) {
      case Where::kStart:
        if (!object) return Text("\"items\" must be an array");
        where_ = Where::kTop;
        return Enter();
      case Where::kTopValue:
        if (!pending_items_) return BeginSkip(object, Where::kTop);
        if (object) return Text("\"items\" must be an array");
        ++depth_;
        where_ = Where::kItems;
        return true;
      case Where::kItems:
        if (!object) return Item("not an object");
        StartItem();
        where_ = Where::kItem;
        return Enter();
      case Where::kItemValue:
        if (field_ == nullptr) return BeginSkip(object, Where::kItem);
        if (object || field_->type != FieldType::kNames) return Bad();
        where_ = Where::kNames;
        return Enter();
      case Where::kNames:
        return Bad();
      case Where::kSkip:
        if (!Enter()) return false;
        skip_.push_back(SkipFrame{object, {}});
        return true;
      default:
        return Text("unexpected value");
    }
  }

  bool scalar(const Scalar& v) {
    switch (where_) {
      case Where::kStart:
        where_ = Where::kEnd;
        return Text("\"items\" must be an array");
      case Where::kTopValue:
        if (pending_items_) return Text("\"items\" must be an array");
        where_ = Where::kTop;
        return true;
      case Where::kItems:
        return Item("not an object");
      case Where::kItemValue:
        where_ = Where::kItem;
        return field_ == nullptr || Store(v);
      case Where::kNames:
        if (v.kind != Scalar::kString || !IsName(v.s, v.n)) return Bad();
        row_.links.emplace_back(v.s, v.n);
        return true;
      case Where::kSkip:
        return true;
      default:
        return Text("unexpected value");
    }
  }

  // Checks a scalar of a known field and puts it in its slot.
  bool Store(const Scalar& v) {
    const bool isString = v.kind == Scalar::kString;
    switch (field_->type) {
      case FieldType::kName:
        if (!isString || !IsName(v.s, v.n)) return Bad();
        break;
      case FieldType::kAbsPath:
        if (!isString || !IsName(v.s, v.n) || v.s[0] != '/') return Bad();
        break;
      case FieldType::kString:
        if (!isString) return Bad();
        break;
      case FieldType::kId:
        if (!IdOf(v, &row_.number)) return Bad();
        return true;
      case FieldType::kBool:
        if (v.kind != Scalar::kBool) return Bad();
        row_.admin = v.b;
        return true;
      case FieldType::kNames:
      case FieldType::kHostname:  // no item field is of these
      case FieldType::kPort:
        return Bad();
    }
    std::string* slot = field_->slot == Slot::kName     ? &row_.name
                        : field_->slot == Slot::kVolume ? &row_.volume
                        : field_->slot == Slot::kPath   ? &row_.path
                                                        : &row_.description;
    slot->assign(v.s, v.n);
    return true;
  }

  void StartItem() {
    row_.name.clear();
    row_.number = 0;
    row_.description.clear();
    row_.admin = false;
    row_.volume.clear();
    row_.path.clear();
    row_.links.clear();
    seen_ = 0;
    if (!item_keys_.empty()) item_keys_.clear();
  }

  bool FinishItem() {
    for (size_t f = 0; f < form_.count; ++f) {
      if (form_.fields[f].required && !(seen_ & (1u << f)))
        return Item(std::string("missing \"") + form_.fields[f].key + "\"");
    }
    std::string why;
    if (!rows_(row_, &why)) {
      fault_.kind = RowFault::kHandler;
      fault_.item = count_;
      fault_.message = why;
      return false;
    }
    ++count_;
    return true;
  }

  static constexpr size_t kMaxFields = 8;

  const Form form_;
  size_t key_lengths_[kMaxFields] = {};
  const RowHandler& rows_;
  const ChunkStream& stream_;
  Where where_ = Where::kStart;
  Where resume_ = Where::kTop;
  size_t depth_ = 0;
  bool pending_items_ = false;
  bool saw_items_ = false;
  std::set<std::string> top_keys_;
  std::set<std::string> item_keys_;  // the keys of the item that are not of its form
  unsigned seen_ = 0;                // the fields of the form the item holds
  const Field* field_ = nullptr;
  std::vector<SkipFrame> skip_;
  ListItem row_;
  size_t count_ = 0;
  RowFault fault_;
};

bool Refuse(RowFault* fault, RowFault::Kind kind, const std::string& message) {
  fault->kind = kind;
  fault->message = message;
  return false;
}

}  // namespace

bool ReadListRows(ByteSource& source, size_t limit, const std::string& service,
                  const RowHandler& rows, size_t* count, RowFault* fault) {
  RowFault ignored;
  if (fault == nullptr) fault = &ignored;
  *fault = RowFault();
  const Form form = FormOf(service);
  if (form.fields == nullptr) return Refuse(fault, RowFault::kText, "not a list service");
  ChunkStream stream(source, limit);
  RowBuilder builder(form, rows, stream);
  rapidjson::Reader reader;
  // The builder checks each string as UTF-8 itself, faster than byte by byte.
  rapidjson::ParseResult parsed = reader.Parse<kJsonParseBytesFlags>(stream, builder);
  if (count != nullptr) *count = builder.Count();
  // An item's or the handler's refusal stands even when the bytes failed after it.
  const RowFault::Kind kind = builder.Fault().kind;
  if (kind == RowFault::kItem || kind == RowFault::kHandler) {
    *fault = builder.Fault();
    return false;
  }
  if (stream.Failed()) {
    return Refuse(fault, stream.SourceFailed() ? RowFault::kSource : RowFault::kText, stream.Why());
  }
  if (!parsed) {
    if (kind != RowFault::kNone) return Refuse(fault, kind, builder.Fault().message);
    return Refuse(fault, RowFault::kText,
                  std::string(rapidjson::GetParseError_En(parsed.Code())) + " at byte " +
                      std::to_string(parsed.Offset()));
  }
  if (!stream.AtEnd()) return Refuse(fault, RowFault::kText, "bytes after the JSON value");
  if (!builder.SawItems()) return Refuse(fault, RowFault::kText, "\"items\" must be an array");
  return true;
}

}  // namespace sandbox
