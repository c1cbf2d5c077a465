// Reading backup files through libarchive (gzip filter, tar format); writing
// them through TarGzWriter.
#include "sandbox/backup/backup_file.h"

#include "sandbox/backup/config_store.h"
#include "sandbox/backup/document_reader.h"
#include "sandbox/backup/document_writer.h"
#include "sandbox/backup/item_row_reader.h"
#include "sandbox/backup/tar_gz_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <vector>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;

const char kManifestName[] = "manifest.json";
const char kServicePrefix[] = "services/";
const char kServiceSuffix[] = ".json";
// No document of a real configuration comes near this; it bounds what a hostile
// file can make the reader hold.
const la_int64_t kMaxEntrySize = 256ll << 20;
// The uncompressed bytes of one gzip member of a written file: large enough
// that the members cost nothing in size, small enough to keep a few in hand.
const size_t kMemberSize = 1 << 18;

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  // Closes now and reports the result.
  bool CloseNow() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

bool Fail(BackupFileError* error, ConfigRestore::ErrorCode code, const std::string& message) {
  error->code = code;
  error->message = message;
  return false;
}

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

std::string EntryName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name != nullptr ? name : "";
}

std::string ErrorText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// True when the file decompresses from end to end: tells a gzip file that holds
// something else from a damaged backup.
bool GzipIntact(const std::string& path) {
  std::unique_ptr<archive, ReadCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) return false;
  archive_entry* entry = nullptr;
  if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) return false;
  char buffer[1 << 16];
  la_ssize_t n;
  while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0) {
  }
  return n == 0;
}

// The bytes of the current archive entry.
class EntrySource : public ByteSource {
 public:
  explicit EntrySource(archive* a) : a_(a) {}
  long Read(char* buffer, size_t size) override {
    la_ssize_t n = archive_read_data(a_, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    io_ = archive_errno(a_) == EIO;
    why_ = ErrorText(a_);
    return -1;
  }
  std::string Error() const override { return why_; }
  bool Io() const { return io_; }

 private:
  archive* a_;
  bool io_ = false;
  std::string why_;
};

// Reads the current entry as one JSON value or, with `items`, as a list
// document; false with `error` set.
bool ReadEntryJson(archive* a, archive_entry* entry, const ItemHandler* items, Json::Value* value,
                   BackupFileError* error) {
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > kMaxEntrySize) {
    return Fail(error, ConfigRestore::ERR_DAMAGED, "entry too large: " + EntryName(entry));
  }
  EntrySource source(a);
  DocumentFault fault;
  if (ReadDocument(source, static_cast<size_t>(kMaxEntrySize), items, value, &fault)) return true;
  if (error->code != ConfigRestore::ERR_NONE) {  // the item handler's refusal
    error->message = fault.message;
    return false;
  }
  if (fault.source) {
    return Fail(error, source.Io() ? ConfigRestore::ERR_IO : ConfigRestore::ERR_DAMAGED,
                "cannot read " + EntryName(entry) + ": " + fault.message);
  }
  return Fail(error, ConfigRestore::ERR_DAMAGED,
              "bad JSON in " + EntryName(entry) + ": " + fault.message);
}

// Reads the current entry as the document of list service `id`, handing each
// item to `visitor` as a row; false with `error` set.
bool ReadEntryRows(archive* a, archive_entry* entry, const std::string& id,
                   BackupFileVisitor& visitor, uint64_t* count, BackupFileError* error) {
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > kMaxEntrySize) {
    return Fail(error, ConfigRestore::ERR_DAMAGED, "entry too large: " + EntryName(entry));
  }
  EntrySource source(a);
  ConfigRestore::ErrorCode refusal = ConfigRestore::ERR_NONE;
  const RowHandler rows = [&](ListItem& row, std::string* why) {
    refusal = visitor.Row(id, row, why);
    return refusal == ConfigRestore::ERR_NONE;
  };
  RowFault fault;
  size_t n = 0;
  const bool ok = ReadListRows(source, static_cast<size_t>(kMaxEntrySize), id, rows, &n, &fault);
  *count = n;
  if (ok) return true;
  switch (fault.kind) {
    case RowFault::kHandler:
      return Fail(error, refusal, fault.message);
    case RowFault::kItem:
      return Fail(
          error, ConfigRestore::ERR_DAMAGED,
          "bad document: " + id + " item " + std::to_string(fault.item) + ": " + fault.message);
    case RowFault::kSource:
      return Fail(error, source.Io() ? ConfigRestore::ERR_IO : ConfigRestore::ERR_DAMAGED,
                  "cannot read " + EntryName(entry) + ": " + fault.message);
    default:
      return Fail(error, ConfigRestore::ERR_DAMAGED,
                  "bad JSON in " + EntryName(entry) + ": " + fault.message);
  }
}

bool CheckManifest(const Json::Value& v, BackupManifest* manifest, BackupFileError* error) {
  if (!v.isObject() || !v["os_name"].isString()) {
    return Fail(error, ConfigRestore::ERR_DAMAGED, "manifest without os_name");
  }
  ApplianceSettings ours = ReadApplianceSettings();
  if (v["os_name"].asString() != ours.os_name) {
    error->os_name = v["os_name"].asString();
    return Fail(error, ConfigRestore::ERR_OTHER_OS, "backup of " + error->os_name);
  }
  if (!v["format_version"].isIntegral() || v["format_version"].isBool() ||
      v["format_version"].asLargestInt() < 1) {
    return Fail(error, ConfigRestore::ERR_DAMAGED, "manifest without format_version");
  }
  if (v["format_version"].asLargestInt() > ours.format_version) {
    return Fail(error, ConfigRestore::ERR_NEWER_FORMAT,
                "format " + std::to_string(v["format_version"].asLargestInt()) + " is newer than " +
                    std::to_string(ours.format_version));
  }
  if (!v["cfx_version"].isString() || !v["created"].isString() || !v["services"].isArray()) {
    return Fail(error, ConfigRestore::ERR_DAMAGED, "manifest incomplete");
  }
  manifest->format_version = v["format_version"].asInt();
  manifest->cfx_version = v["cfx_version"].asString();
  manifest->os_name = v["os_name"].asString();
  manifest->created = v["created"].asString();
  manifest->services.clear();
  std::set<std::string> seen;
  for (const Json::Value& id : v["services"]) {
    if (!id.isString() || FindService(id.asString()) == nullptr ||
        !seen.insert(id.asString()).second) {
      return Fail(error, ConfigRestore::ERR_DAMAGED, "manifest names an unknown service");
    }
    manifest->services.push_back(id.asString());
  }
  return true;
}

// The service id of an entry name "services/<id>.json", or empty.
std::string ServiceOfEntry(const std::string& name) {
  const std::string prefix = kServicePrefix, suffix = kServiceSuffix;
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::string();
  }
  return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

// Hands a document's text to the archive as it comes.
class EntrySink : public DocumentSink {
 public:
  explicit EntrySink(TarGzWriter& tar) : tar_(tar) {}
  bool Write(const char* data, size_t size) override { return tar_.Write(data, size); }

 private:
  TarGzWriter& tar_;
};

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

std::string IsoTime(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

}  // namespace

ConfigRestore::ErrorCode BackupFileVisitor::Item(const std::string& service, Json::Value&,
                                                 std::string* why) {
  *why = "no item handler for " + service;
  return ConfigRestore::ERR_UNKNOWN;
}

ConfigRestore::ErrorCode BackupFileVisitor::Row(const std::string& service, ListItem&,
                                                std::string* why) {
  *why = "no row handler for " + service;
  return ConfigRestore::ERR_UNKNOWN;
}

bool ReadBackupStream(const std::string& path, BackupManifest* manifest, BackupFileVisitor& visitor,
                      BackupFileError* error) {
  BackupFileError ignored;
  if (error == nullptr) error = &ignored;
  *error = BackupFileError();
  BackupManifest local;
  if (manifest == nullptr) manifest = &local;

  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(error, ConfigRestore::ERR_IO, "cannot open " + path);
  struct stat st;
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(error, ConfigRestore::ERR_IO, "not a readable file: " + path);
  }
  unsigned char magic[2] = {0, 0};
  ssize_t got = pread(fd.Get(), magic, sizeof magic, 0);
  if (got < 0) return Fail(error, ConfigRestore::ERR_IO, "cannot read " + path);
  if (got < 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return Fail(error, ConfigRestore::ERR_NOT_BACKUP, "not gzip data");
  }

  std::unique_ptr<archive, ReadCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_entry* entry = nullptr;
  // Opening already reads the start of the data to find its format.
  if (archive_read_open_fd(a.get(), fd.Get(), 1 << 16) != ARCHIVE_OK ||
      archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
    if (archive_errno(a.get()) == EIO) {
      return Fail(error, ConfigRestore::ERR_IO, "cannot read " + path);
    }
    if (GzipIntact(path)) return Fail(error, ConfigRestore::ERR_NOT_BACKUP, "not an archive");
    return Fail(error, ConfigRestore::ERR_DAMAGED, "damaged gzip data");
  }
  if (EntryName(entry) != kManifestName) {
    return Fail(error, ConfigRestore::ERR_NOT_BACKUP, "archive does not begin with a manifest");
  }
  Json::Value value;
  if (!ReadEntryJson(a.get(), entry, nullptr, &value, error)) return false;
  if (!CheckManifest(value, manifest, error)) return false;

  std::set<std::string> expected(manifest->services.begin(), manifest->services.end());
  std::set<std::string> seen;
  int r;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    std::string name = EntryName(entry);
    // `tar -czf` of an unpacked backup adds the folder itself; it holds nothing.
    if (archive_entry_filetype(entry) == AE_IFDIR && (name == "services" || name == "services/")) {
      continue;
    }
    std::string id = ServiceOfEntry(name);
    if (archive_entry_filetype(entry) != AE_IFREG || !expected.count(id) ||
        !seen.insert(id).second) {
      return Fail(error, ConfigRestore::ERR_DAMAGED, "unexpected entry " + name);
    }
    std::string why;
    if (FindService(id)->is_list && visitor.TakesRows()) {
      uint64_t count = 0;
      if (!ReadEntryRows(a.get(), entry, id, visitor, &count, error)) return false;
      error->code = visitor.EndList(id, count, &why);
      if (error->code != ConfigRestore::ERR_NONE) return Fail(error, error->code, why);
      continue;
    }
    if (FindService(id)->is_list) {
      uint64_t count = 0;
      const ItemHandler items = [&](Json::Value& item, std::string* refusal) {
        if (!ValidateServiceItem(id, item, &why)) {
          *refusal = "bad document: " + id + " item " + std::to_string(count) + ": " + why;
          error->code = ConfigRestore::ERR_DAMAGED;
        } else {
          error->code = visitor.Item(id, item, refusal);
        }
        ++count;
        return error->code == ConfigRestore::ERR_NONE;
      };
      if (!ReadEntryJson(a.get(), entry, &items, &value, error)) return false;
      error->code = visitor.EndList(id, count, &why);
      if (error->code != ConfigRestore::ERR_NONE) return Fail(error, error->code, why);
      continue;
    }
    if (!ReadEntryJson(a.get(), entry, nullptr, &value, error)) return false;
    if (!ValidateServiceDocument(id, value, &why)) {
      return Fail(error, ConfigRestore::ERR_DAMAGED, "bad document: " + why);
    }
    error->code = visitor.Document(id, value, &why);
    if (error->code != ConfigRestore::ERR_NONE) return Fail(error, error->code, why);
  }
  if (r != ARCHIVE_EOF) {
    return Fail(error, ConfigRestore::ERR_DAMAGED, ErrorText(a.get()));
  }
  if (seen.size() != expected.size()) {
    return Fail(error, ConfigRestore::ERR_DAMAGED, "a service of the manifest is missing");
  }
  return true;
}

bool ReadBackupFile(const std::string& path, BackupManifest* manifest, ServiceDocuments* docs,
                    BackupFileError* error) {
  if (docs != nullptr) docs->clear();
  Collector collector(docs);
  bool ok = ReadBackupStream(path, manifest, collector, error);
  if (!ok && docs != nullptr) docs->clear();
  return ok;
}

bool WriteBackupStream(
    const std::string& path, const BackupManifest& manifest,
    const std::function<bool(const std::string& id, DocumentSink& sink)>& document) {
  std::string::size_type slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    errno = EISDIR;
    return false;
  }
  std::string temp = dir + "/." + base + ".part-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  Fd fd(mkstemp(name.data()));
  if (fd.Get() < 0) return false;
  temp = name.data();

  auto writeArchive = [&] {
    if (fchmod(fd.Get(), 0600) != 0) return false;
    TarGzWriter tar(fd.Get(), time(nullptr), kMemberSize, GzipMemberWriter::DefaultThreads());
    // The archive's failure, once its work has stopped.
    auto failed = [&tar] {
      if (tar.Error() != 0) errno = tar.Error();
      return false;
    };
    Json::Value m(Json::objectValue);
    m["format_version"] = manifest.format_version;
    m["cfx_version"] = manifest.cfx_version;
    m["os_name"] = manifest.os_name;
    m["created"] = manifest.created;
    Json::Value& ids = m["services"] = Json::Value(Json::arrayValue);
    for (const std::string& id : manifest.services) ids.append(id);
    const std::string text = Compact(m);
    if (!tar.Begin(kManifestName) || !tar.Write(text.data(), text.size()) || !tar.End())
      return failed();
    for (const std::string& id : manifest.services) {
      if (!tar.Begin(kServicePrefix + id + kServiceSuffix)) return failed();
      EntrySink sink(tar);
      if (!document(id, sink)) {
        // A document that failed on its own says why in errno; keep it.
        if (tar.Error() != 0) errno = tar.Error();
        return false;
      }
      if (!tar.End()) return failed();
    }
    if (!tar.Finish()) return failed();
    return fsync(fd.Get()) == 0 && fd.CloseNow();
  };
  // A throw (an allocation that failed) must not leave the temporary file.
  bool ok = [&]() noexcept {
    try {
      return writeArchive();
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
    } catch (const std::exception&) {
      errno = EIO;
    }
    return false;
  }();
  if (ok && rename(temp.c_str(), path.c_str()) == 0) {
    // The rename itself must reach the disk for the file to be there after a crash.
    Fd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() >= 0) fsync(folder.Get());
    return true;
  }
  int saved = errno;
  unlink(temp.c_str());
  errno = saved;
  return false;
}

bool WriteBackupFile(
    const std::string& path, const BackupManifest& manifest,
    const std::function<bool(const std::string& id, std::string* text)>& document) {
  return WriteBackupStream(path, manifest, [&](const std::string& id, DocumentSink& sink) {
    std::string text;
    return document(id, &text) && sink.Write(text.data(), text.size());
  });
}

bool WriteServiceDocument(const std::string& id, DocumentSink& sink) {
  const ServiceInfo* info = FindService(id);
  if (info == nullptr || !info->is_list) {
    const std::string text = Compact(ReadService(id));
    return sink.Write(text.data(), text.size());
  }
  std::unique_ptr<ListItemCursor> items = LocalListItems(id, id != "share");
  return WriteListDocument(id, *items, sink);
}

BackupManifest CurrentManifest() {
  ApplianceSettings s = ReadApplianceSettings();
  BackupManifest m;
  m.format_version = s.format_version;
  m.cfx_version = s.cfx_version;
  m.os_name = s.os_name;
  m.created = IsoTime(time(nullptr));
  for (const ServiceInfo& info : ServiceCatalogue()) m.services.push_back(info.id);
  return m;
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
