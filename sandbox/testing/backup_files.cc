// Built on the streaming reader and writer, as the appliance's own callers are.
#include "sandbox/testing/backup_files.h"

#include "sandbox/cfx/current_backup.h"

#include <map>
#include <set>
#include <stdexcept>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;

// Gathers items into the documents of ReadBackupFile, catching repeated names.
class Collector : public BackupFileVisitor {
 public:
  explicit Collector(ServiceDocuments* docs) : docs_(docs) {}
  ConfigRestore::ErrorCode Item(const std::string& service, Json::Value& item,
                                std::string* why) override {
    const std::string name = item["name"].asString();
    if (!names_[service].insert(name).second) {
      *why = service + ": duplicate name \"" + name + "\"";
      return ConfigRestore::ERR_DAMAGED;
    }
    if (docs_ != nullptr) List(service).append(std::move(item));
    return ConfigRestore::ERR_NONE;
  }
  ConfigRestore::ErrorCode Document(const std::string& service, Json::Value& doc,
                                    std::string*) override {
    if (docs_ != nullptr) (*docs_)[service] = std::move(doc);
    return ConfigRestore::ERR_NONE;
  }
  ConfigRestore::ErrorCode EndList(const std::string& service, uint64_t, std::string*) override {
    if (docs_ != nullptr) List(service);
    names_.erase(service);
    return ConfigRestore::ERR_NONE;
  }

 private:
  Json::Value& List(const std::string& service) {
    Json::Value& doc = (*docs_)[service];
    if (!doc.isObject()) doc["items"] = Json::Value(Json::arrayValue);
    return doc["items"];
  }
  ServiceDocuments* docs_;
  std::map<std::string, std::set<std::string>> names_;
};

}  // namespace

bool ReadBackupFile(const std::string& path, BackupManifest* manifest, ServiceDocuments* docs,
                    BackupFileError* error) {
  if (docs != nullptr) docs->clear();
  Collector collector(docs);
  bool ok = ReadBackupStream(path, manifest, collector, error);
  if (!ok && docs != nullptr) docs->clear();
  return ok;
}

bool WriteBackupFile(
    const std::string& path, const BackupManifest& manifest,
    const std::function<bool(const std::string& id, std::string* text)>& document) {
  return WriteBackupStream(path, manifest, [&](const std::string& id, DocumentSink& sink) {
    std::string text;
    return document(id, &text) && sink.Write(text.data(), text.size());
  });
}

std::string ServiceDocumentText(const std::string& id) {
  struct StringSink : DocumentSink {
    std::string text;
    bool Write(const char* data, size_t size) override {
      text.append(data, size);
      return true;
    }
  } sink;
  if (!WriteServiceDocument(id, sink))
    throw std::runtime_error("document of " + id + " not written");
  return sink.text;
}

}  // namespace sandbox
