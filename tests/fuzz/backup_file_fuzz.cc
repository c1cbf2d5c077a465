// The sandbox's backup-file reader on arbitrary bytes and on archives built
// from the input. A refusal always carries a reason; an accepted file has a
// document for each service of its manifest, the streaming reader hands on the
// same items however the bytes arrive, the reader that fills rows straight from
// the JSON events accepts and refuses the same files with the same codes and
// gives the rows of the same items, and writing the documents again through the
// streaming writer gives a file that reads back the same.
//
// First byte even: the rest is the file itself. Odd: the rest is a list of
// entries (a name line, a size line in decimal, then that many bytes), packed
// as a gzip-compressed tar archive, so that mutations reach the manifest and
// the documents.
#include "sandbox/backup/backup_file.h"
#include "sandbox/backup/config_store.h"
#include "sandbox/backup/document_reader.h"
#include "sandbox/backup/item_row_reader.h"
#include "tests/fuzz/fuzz_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <json/writer.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using fuzzsupport::Require;

struct Entry {
  std::string name;
  std::string data;
};

std::vector<Entry> Entries(std::string_view rest) {
  std::vector<Entry> entries;
  while (!rest.empty() && entries.size() < 16) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;
    Entry e{std::string(rest.substr(0, end)), ""};
    rest.remove_prefix(end + 1);
    end = rest.find('\n');
    if (end == std::string_view::npos || end > 6) break;
    size_t length = 0;
    for (char c : rest.substr(0, end)) {
      if (c < '0' || c > '9') return entries;
      length = length * 10 + static_cast<size_t>(c - '0');
    }
    rest.remove_prefix(end + 1);
    e.data = std::string(rest.substr(0, length));
    rest.remove_prefix(std::min(length, rest.size()));
    entries.push_back(std::move(e));
  }
  return entries;
}

void WriteArchive(const std::string& path, const std::vector<Entry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  Require(archive_write_open_filename(a.get(), path.c_str()) == ARCHIVE_OK, "open archive");
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) continue;
    archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  Require(archive_write_close(a.get()) == ARCHIVE_OK, "close archive");
}

void WriteBytes(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Require(fd >= 0, "open input file");
  Require(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
  close(fd);
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Gives a text a few bytes at a time, so that every chunk boundary of the
// streaming reader is crossed.
class DribbleSource : public sandbox::ByteSource {
 public:
  DribbleSource(const std::string& text, size_t step) : text_(text), step_(step) {}
  long Read(char* buffer, size_t size) override {
    const size_t n = std::min({size, step_, text_.size() - done_});
    std::copy(text_.data() + done_, text_.data() + done_ + n, buffer);
    done_ += n;
    return static_cast<long>(n);
  }
  std::string Error() const override { return std::string(); }

 private:
  const std::string& text_;
  size_t step_;
  size_t done_ = 0;
};

// Counts what the streaming reader hands on, beside the whole documents.
class Tally : public sandbox::BackupFileVisitor {
 public:
  VELT::Backup::ConfigRestore::ErrorCode Item(const std::string& service, Json::Value& item,
                                              std::string*) override {
    docs[service]["items"].append(item);
    return VELT::Backup::ConfigRestore::ERR_NONE;
  }
  VELT::Backup::ConfigRestore::ErrorCode Document(const std::string& service, Json::Value& doc,
                                                  std::string*) override {
    docs[service] = doc;
    return VELT::Backup::ConfigRestore::ERR_NONE;
  }
  VELT::Backup::ConfigRestore::ErrorCode EndList(const std::string& service, uint64_t count,
                                                 std::string*) override {
    Json::Value& items = docs[service]["items"];
    if (items.isNull()) items = Json::Value(Json::arrayValue);
    Require(items.size() == count, "a list ends after the items it handed on");
    return VELT::Backup::ConfigRestore::ERR_NONE;
  }
  sandbox::ServiceDocuments docs;
};

// Takes the items as rows, as the restore session's index does, and catches
// repeated names as ReadBackupFile does.
class RowTally : public sandbox::BackupFileVisitor {
 public:
  bool TakesRows() const override { return true; }
  VELT::Backup::ConfigRestore::ErrorCode Row(const std::string& service, sandbox::ListItem& row,
                                             std::string* why) override {
    if (!names[service].insert(row.name).second) {
      *why = "duplicate name";
      return VELT::Backup::ConfigRestore::ERR_DAMAGED;
    }
    rows[service].push_back(row);
    return VELT::Backup::ConfigRestore::ERR_NONE;
  }
  VELT::Backup::ConfigRestore::ErrorCode Document(const std::string& service, Json::Value& doc,
                                                  std::string*) override {
    docs[service] = doc;
    return VELT::Backup::ConfigRestore::ERR_NONE;
  }
  std::map<std::string, std::set<std::string>> names;
  std::map<std::string, std::vector<sandbox::ListItem>> rows;
  sandbox::ServiceDocuments docs;
};

bool SameRows(const std::vector<sandbox::ListItem>& rows, const std::string& id,
              const Json::Value& items) {
  if (rows.size() != items.size()) return false;
  for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
    const sandbox::ListItem expected = sandbox::ListItemOf(id, items[i]);
    const sandbox::ListItem& got = rows[i];
    if (got.name != expected.name || got.number != expected.number ||
        got.description != expected.description || got.admin != expected.admin ||
        got.volume != expected.volume || got.path != expected.path || got.links != expected.links)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string input = fuzzsupport::StateFolder() + "/input.cfx";
  static const std::string again = fuzzsupport::StateFolder() + "/again.cfx";
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    WriteBytes(input, rest);
  } else {
    WriteArchive(input, Entries(rest));
  }

  sandbox::BackupManifest manifest;
  sandbox::ServiceDocuments docs;
  sandbox::BackupFileError error;
  const bool accepted = sandbox::ReadBackupFile(input, &manifest, &docs, &error);
  // The reader that fills rows from the JSON events accepts and refuses alike.
  RowTally rowTally;
  sandbox::BackupFileError rowError;
  Require(sandbox::ReadBackupStream(input, nullptr, rowTally, &rowError) == accepted,
          "rows are read from the files whose documents are read");
  Require(rowError.code == error.code, "rows are refused with the documents' code");
  if (!accepted) {
    Require(error.code != VELT::Backup::ConfigRestore::ERR_NONE, "a refusal has a code");
    Require(!error.message.empty(), "a refusal says why");
    return 0;
  }
  for (const auto& [id, doc] : docs) {
    if (!sandbox::FindService(id)->is_list) {
      Require(rowTally.docs.count(id) == 1 && rowTally.docs[id] == doc, "settings read alike");
      continue;
    }
    Require(SameRows(rowTally.rows[id], id, doc["items"]), "rows are the items' rows");
  }
  Require(error.code == VELT::Backup::ConfigRestore::ERR_NONE, "an accepted file has no error");
  Require(docs.size() == manifest.services.size(), "one document per service");
  for (const std::string& id : manifest.services) {
    Require(docs.count(id) == 1, "every service of the manifest has its document");
  }

  // The streaming reader without the repeat check sees the same documents.
  Tally tally;
  Require(sandbox::ReadBackupStream(input, nullptr, tally, &error), "the stream reads it too");
  Require(tally.docs == docs, "the stream hands on the same items");

  // Each document's text read again in small pieces gives the same items.
  const size_t step = 1 + data[0] / 2 % 7;
  for (const auto& [id, doc] : docs) {
    const std::string text = Compact(doc);
    DribbleSource source(text, step);
    Json::Value items(Json::arrayValue), rest;
    const sandbox::ItemHandler collect = [&](Json::Value& item, std::string*) {
      items.append(item);
      return true;
    };
    const bool list = sandbox::FindService(id)->is_list;
    Require(sandbox::ReadDocument(source, text.size(), list ? &collect : nullptr, &rest, nullptr),
            "a document's text reads in pieces");
    if (list) rest["items"] = items;
    Require(rest == doc, "pieces give the same document");
    if (!list) continue;
    DribbleSource rowSource(text, step);
    std::vector<sandbox::ListItem> rows;
    const sandbox::RowHandler collectRows = [&](sandbox::ListItem& row, std::string*) {
      rows.push_back(row);
      return true;
    };
    Require(sandbox::ReadListRows(rowSource, text.size(), id, collectRows, nullptr, nullptr),
            "a document's rows read in pieces");
    Require(SameRows(rows, id, doc["items"]), "pieces give the same rows");
  }

  // What was accepted is written again, in pieces, and must read back the same.
  const bool written = sandbox::WriteBackupStream(
      again, manifest, [&](const std::string& id, sandbox::DocumentSink& sink) {
        const std::string text = Compact(docs.at(id));
        for (size_t done = 0; done < text.size(); done += step) {
          if (!sink.Write(text.data() + done, std::min(step, text.size() - done))) return false;
        }
        return true;
      });
  Require(written, "an accepted backup can be written again");
  sandbox::BackupManifest manifest2;
  sandbox::ServiceDocuments docs2;
  Require(sandbox::ReadBackupFile(again, &manifest2, &docs2, &error), "a rewritten backup reads");
  Require(manifest2.services == manifest.services && manifest2.os_name == manifest.os_name &&
              manifest2.cfx_version == manifest.cfx_version,
          "the manifest survives a rewrite");
  Require(docs2 == docs, "the documents survive a rewrite");
  return 0;
}
