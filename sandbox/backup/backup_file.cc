// Reading and writing backup files through libarchive (gzip filter, tar format).
#include "sandbox/backup/backup_file.h"

#include "sandbox/backup/config_store.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;

const char kManifestName[] = "manifest.json";
const char kServicePrefix[] = "services/";
const char kServiceSuffix[] = ".json";
// No document of a real configuration comes near this; it bounds what a hostile
// file can make the reader hold.
const la_int64_t kMaxEntrySize = 256ll << 20;

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryCloser {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result.
  bool closeNow() {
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

// JSON text is UTF-8; the JSON writer would re-encode any other byte sequence,
// so a name that is not UTF-8 would change on its next way through a backup.
bool IsUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p++;
    if (c < 0x80) continue;
    int more;
    unsigned int code, least;
    if ((c & 0xE0) == 0xC0) {
      more = 1, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (end - p < more) return false;
    for (; more > 0; --more) {
      if ((*p & 0xC0) != 0x80) return false;
      code = (code << 6) | (*p++ & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  }
  return true;
}

bool ParseJson(const std::string& text, Json::Value* out) {
  if (!IsUtf8(text)) return false;
  Json::CharReaderBuilder b;
  b["failIfExtra"] = true;
  b["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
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

// Reads the current entry whole into `text`; false on a data error or an entry
// too large to be ours.
bool ReadEntry(archive* a, archive_entry* entry, std::string* text, BackupFileError* error) {
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > kMaxEntrySize) {
    return Fail(error, ConfigRestore::ERR_DAMAGED, "entry too large: " + EntryName(entry));
  }
  text->clear();
  if (archive_entry_size_is_set(entry)) text->reserve(archive_entry_size(entry));
  char buffer[1 << 16];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      bool io = archive_errno(a) == EIO;
      return Fail(error, io ? ConfigRestore::ERR_IO : ConfigRestore::ERR_DAMAGED,
                  "cannot read " + EntryName(entry) + ": " + ErrorText(a));
    }
    if (static_cast<la_int64_t>(text->size()) + n > kMaxEntrySize) {
      return Fail(error, ConfigRestore::ERR_DAMAGED, "entry too large");
    }
    text->append(buffer, static_cast<size_t>(n));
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

bool WriteEntry(archive* a, const std::string& name, const std::string& data, time_t now) {
  std::unique_ptr<archive_entry, EntryCloser> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_mtime(entry.get(), now, 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return false;
  size_t done = 0;
  while (done < data.size()) {
    la_ssize_t n = archive_write_data(a, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string IsoTime(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

}  // namespace

bool ReadBackupFile(const std::string& path, BackupManifest* manifest, ServiceDocuments* docs,
                    BackupFileError* error) {
  BackupFileError ignored;
  if (error == nullptr) error = &ignored;
  *error = BackupFileError();
  BackupManifest local;
  if (manifest == nullptr) manifest = &local;
  if (docs != nullptr) docs->clear();

  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(error, ConfigRestore::ERR_IO, "cannot open " + path);
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(error, ConfigRestore::ERR_IO, "not a readable file: " + path);
  }
  unsigned char magic[2] = {0, 0};
  ssize_t got = pread(fd.get(), magic, sizeof magic, 0);
  if (got < 0) return Fail(error, ConfigRestore::ERR_IO, "cannot read " + path);
  if (got < 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return Fail(error, ConfigRestore::ERR_NOT_BACKUP, "not gzip data");
  }

  std::unique_ptr<archive, ReadCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_entry* entry = nullptr;
  // Opening already reads the start of the data to find its format.
  if (archive_read_open_fd(a.get(), fd.get(), 1 << 16) != ARCHIVE_OK ||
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
  std::string text;
  if (!ReadEntry(a.get(), entry, &text, error)) return false;
  Json::Value value;
  if (!ParseJson(text, &value)) return Fail(error, ConfigRestore::ERR_DAMAGED, "bad manifest JSON");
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
    if (!ReadEntry(a.get(), entry, &text, error)) return false;
    value = Json::Value();
    if (!ParseJson(text, &value))
      return Fail(error, ConfigRestore::ERR_DAMAGED, "bad JSON in " + name);
    std::string why;
    if (!ValidateServiceDocument(id, value, &why)) {
      return Fail(error, ConfigRestore::ERR_DAMAGED, "bad document: " + why);
    }
    if (docs != nullptr) (*docs)[id].swap(value);
  }
  if (r != ARCHIVE_EOF) {
    return Fail(error, ConfigRestore::ERR_DAMAGED, ErrorText(a.get()));
  }
  if (seen.size() != expected.size()) {
    return Fail(error, ConfigRestore::ERR_DAMAGED, "a service of the manifest is missing");
  }
  return true;
}

bool WriteBackupFile(
    const std::string& path, const BackupManifest& manifest,
    const std::function<bool(const std::string& id, std::string* text)>& document) {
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
  if (fd.get() < 0) return false;
  temp = name.data();

  bool ok = [&] {
    if (fchmod(fd.get(), 0600) != 0) return false;
    std::unique_ptr<archive, WriteCloser> a(archive_write_new());
    if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(a.get(), fd.get()) != ARCHIVE_OK) {
      return false;
    }
    time_t now = time(nullptr);
    Json::Value m(Json::objectValue);
    m["format_version"] = manifest.format_version;
    m["cfx_version"] = manifest.cfx_version;
    m["os_name"] = manifest.os_name;
    m["created"] = manifest.created;
    Json::Value& ids = m["services"] = Json::Value(Json::arrayValue);
    for (const std::string& id : manifest.services) ids.append(id);
    if (!WriteEntry(a.get(), kManifestName, Compact(m), now)) return false;
    std::string text;
    for (const std::string& id : manifest.services) {
      if (!document(id, &text)) return false;
      if (!WriteEntry(a.get(), kServicePrefix + id + kServiceSuffix, text, now)) return false;
      std::string().swap(text);
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) return false;
    return fsync(fd.get()) == 0 && fd.closeNow();
  }();
  if (ok && rename(temp.c_str(), path.c_str()) == 0) {
    // The rename itself must reach the disk for the file to be there after a crash.
    Fd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) fsync(folder.get());
    return true;
  }
  int saved = errno;
  unlink(temp.c_str());
  errno = saved;
  return false;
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
  const ServiceInfo* info = FindService(id);
  if (info == nullptr || !info->is_list) return Compact(ReadService(id));
  // One writer and one buffer for every item: building them per item costs more
  // than the serialisation itself.
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  std::unique_ptr<Json::StreamWriter> writer(b.newStreamWriter());
  std::ostringstream buffer;
  std::string text = "{\"items\":[";
  bool first = true;
  ForEachServiceItem(id, [&](const Json::Value& item) {
    if (!first) text += ',';
    first = false;
    buffer.str(std::string());
    writer->write(item, &buffer);
    text += buffer.str();
  });
  text += "]}";
  return text;
}

}  // namespace sandbox
