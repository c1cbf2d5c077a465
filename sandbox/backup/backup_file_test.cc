#include "sandbox/backup/backup_file.h"

#include "sandbox/backup/appliance_settings.h"
#include "sandbox/backup/config_store.h"
#include "sandbox/backup/sample_config.h"
#include "sandbox/backup/test_archive.h"
#include "sandbox/state/temp_state.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <new>
#include <sstream>
#include <utility>

namespace sandbox {
namespace {

using VELT::Backup::ConfigRestore;
using Entries = ArchiveEntries;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string Manifest(const std::string& os, int format, const std::string& services) {
  return "{\"format_version\":" + std::to_string(format) + ",\"cfx_version\":\"7.2-64570\"," +
         "\"os_name\":\"" + os +
         "\",\"created\":\"2026-01-01T00:00:00Z\",\"services\":" + services + "}";
}

const char kFileService[] = R"({"smb":true,"nfs":false})";

class BackupFileTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteSampleServices(); }
  std::string Path(const std::string& name) const { return state_.Path() + "/" + name; }
  bool Export(const std::string& path) {
    return WriteBackupFile(path, CurrentManifest(), [](const std::string& id, std::string* text) {
      *text = ServiceDocumentText(id);
      return true;
    });
  }
  TempStateDir state_;
};

TEST_F(BackupFileTest, ExportReadsBackEveryService) {
  std::string path = Path("backup.cfx");
  ASSERT_TRUE(Export(path));
  BackupManifest manifest;
  ServiceDocuments docs;
  BackupFileError error;
  ASSERT_TRUE(ReadBackupFile(path, &manifest, &docs, &error)) << error.message;
  EXPECT_EQ(kBackupFormatVersion, manifest.format_version);
  EXPECT_EQ("VeltOS", manifest.os_name);
  EXPECT_EQ("7.2-64570", manifest.cfx_version);
  EXPECT_EQ(20u, manifest.created.size()) << manifest.created;
  ASSERT_EQ(ServiceCatalogue().size(), manifest.services.size());
  for (const ServiceInfo& s : ServiceCatalogue()) {
    ASSERT_TRUE(docs.count(s.id)) << s.id;
    EXPECT_EQ(ReadService(s.id), docs[s.id]) << s.id;
  }
  EXPECT_EQ(ConfigRestore::ERR_NONE, error.code);
}

TEST_F(BackupFileTest, ExportIsATarGzThatTarLists) {
  std::string path = Path("listed.cfx");
  ASSERT_TRUE(Export(path));
  std::string command = "tar -tzf '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::vector<std::string> names;
  char line[256];
  while (fgets(line, sizeof line, pipe)) {
    std::string name(line);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  ASSERT_EQ(0, pclose(pipe));
  std::vector<std::string> expected = {"manifest.json"};
  for (const ServiceInfo& s : ServiceCatalogue()) {
    expected.push_back(std::string("services/") + s.id + ".json");
  }
  EXPECT_EQ(expected, names);
}

TEST_F(BackupFileTest, ARepackedUnpackedBackupStillReads) {
  std::string path = Path("original.cfx");
  ASSERT_TRUE(Export(path));
  std::string unpacked = Path("unpacked");
  ASSERT_EQ(0, mkdir(unpacked.c_str(), 0700));
  std::string repacked = Path("repacked.cfx");
  std::string command = "tar -xzf '" + path + "' -C '" + unpacked + "' && tar -czf '" + repacked +
                        "' -C '" + unpacked + "' manifest.json services";
  ASSERT_EQ(0, system(command.c_str()));
  ServiceDocuments docs;
  BackupFileError error;
  ASSERT_TRUE(ReadBackupFile(repacked, nullptr, &docs, &error)) << error.message;
  EXPECT_EQ(ReadService("user"), docs["user"]);
}

TEST_F(BackupFileTest, FailedWriteLeavesNothingAndKeepsAnOldFile) {
  std::string folder = Path("out");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  std::string path = folder + "/backup.cfx";
  WriteAll(path, "old");
  // A document that fails, and one whose maker throws.
  for (bool throws : {false, true}) {
    int calls = 0;
    EXPECT_FALSE(WriteBackupFile(path, CurrentManifest(), [&](const std::string&, std::string* t) {
      *t = kFileService;
      if (++calls < 3) return true;
      if (throws) throw std::bad_alloc();
      return false;
    }));
    if (throws) {
      EXPECT_EQ(ENOMEM, errno);
    }
    EXPECT_EQ("old", ReadAll(path));
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(nullptr, dir);
    int entries = 0;
    while (dirent* e = readdir(dir))
      entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(dir);
    EXPECT_EQ(1, entries) << "a temporary file was left behind, throws " << throws;
  }
}

TEST_F(BackupFileTest, WriteIntoAFolderThatCannotHoldItFails) {
  WriteAll(Path("plain_file"), "x");
  // /proc stands for a folder that cannot be written, even by root.
  const std::string paths[] = {Path("missing/backup.cfx"), Path("plain_file/backup.cfx"),
                               Path("") /* a folder, no name */, "/proc/backup.cfx"};
  for (const std::string& path : paths) {
    EXPECT_FALSE(Export(path)) << path;
    struct stat st;
    EXPECT_FALSE(stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << path;
  }
}

TEST_F(BackupFileTest, RefusedFilesTellWhy) {
  std::string good = Path("good.cfx");
  ASSERT_TRUE(Export(good));
  std::string bytes = ReadAll(good);
  ASSERT_GT(bytes.size(), 200u);
  std::string corrupt = bytes;
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16; ++i) corrupt[i] ^= 0x5a;

  const std::string one = "[\"file_service\"]";
  auto archive = [this](const Entries& entries, bool raw = false) {
    std::string scratch = Path("scratch.tgz");
    WriteTestArchive(scratch, entries, raw);
    return ReadAll(scratch);
  };
  auto backup = [&](const std::string& manifest, const char* doc) {
    Entries entries = {{"manifest.json", manifest}};
    if (doc != nullptr) entries.push_back({"services/file_service.json", doc});
    return archive(entries);
  };
  const std::string newer = Manifest("VeltOS", kBackupFormatVersion + 1, one);
  const std::string ours = Manifest("VeltOS", kBackupFormatVersion, one);
  // The listed file service's document, and one more member beside it.
  auto withMember = [this, &ours](const TestMember& member) {
    std::string scratch = Path("scratch.tgz");
    WriteTestArchiveMembers(
        scratch, {{"manifest.json", ours}, {"services/file_service.json", kFileService}, member});
    return ReadAll(scratch);
  };
  // The listed file service's document as a member that is not a regular file.
  auto irregular = [this, &ours](unsigned type, const std::string& data = "") {
    std::string scratch = Path("scratch.tgz");
    WriteTestArchiveMembers(scratch,
                            {{"manifest.json", ours}, {"services/file_service.json", data, type}});
    return ReadAll(scratch);
  };
  struct Case {
    const char* what;
    bool exists;
    std::string bytes;
    ConfigRestore::ErrorCode code;
    const char* os_name;
    const char* message = nullptr;  // checked when given
  };
  // clang-format off
  const Case cases[] = {
      {"missing file",    false, "",                                     ConfigRestore::ERR_IO,           ""},
      {"empty file",      true,  "",                                     ConfigRestore::ERR_NOT_BACKUP,   ""},
      {"garbage",         true,  "hello, not a backup",                  ConfigRestore::ERR_NOT_BACKUP,   ""},
      {"gzip of garbage", true,  archive({{"data", "hello"}}, true),     ConfigRestore::ERR_NOT_BACKUP,   ""},
      {"other tar.gz",    true,  archive({{"readme.txt", "hi"}}),        ConfigRestore::ERR_NOT_BACKUP,   ""},
      {"truncated",       true,  bytes.substr(0, bytes.size() / 2),      ConfigRestore::ERR_DAMAGED,      ""},
      {"no gzip trailer", true,  bytes.substr(0, bytes.size() - 4),      ConfigRestore::ERR_DAMAGED,      ""},
      {"corrupt middle",  true,  corrupt,                                ConfigRestore::ERR_DAMAGED,      ""},
      {"newer format",    true,  backup(newer, kFileService),            ConfigRestore::ERR_NEWER_FORMAT, ""},
      {"other os",        true,  backup(Manifest("OtherOS", 1, one), kFileService),
                                                                         ConfigRestore::ERR_OTHER_OS,     "OtherOS"},
      {"bad manifest",    true,  backup("{oops", nullptr),               ConfigRestore::ERR_DAMAGED,      ""},
      {"bad JSON",        true,  backup(ours, "{\"smb\":"),              ConfigRestore::ERR_DAMAGED,      ""},
      {"wrong form",      true,  backup(ours, R"({"smb":"yes","nfs":false})"),
                                                                         ConfigRestore::ERR_DAMAGED,      ""},
      {"missing doc",     true,  backup(ours, nullptr),                  ConfigRestore::ERR_DAMAGED,      ""},
      {"unlisted doc",    true,  backup(Manifest("VeltOS", 1, "[]"), kFileService),
                                                                         ConfigRestore::ERR_DAMAGED,      ""},
      {"unknown service", true,  archive({{"manifest.json", Manifest("VeltOS", 1, "[\"printer\"]")},
                                          {"services/printer.json", "{}"}}),
                                                                         ConfigRestore::ERR_DAMAGED,      ""},
      // Each of the member checks alone: a document of a service the system
      // does not know, and a listed service's member that is no regular file.
      {"unknown member",  true,  withMember({"services/printer.json", "{}"}),
                                                                         ConfigRestore::ERR_DAMAGED,      "",
                                                                         "unexpected entry services/printer.json"},
      {"linked doc",      true,  irregular(AE_IFLNK, "/etc/velt/file_service.json"),
                                                                         ConfigRestore::ERR_DAMAGED,      "",
                                                                         "unexpected entry services/file_service.json"},
      // tar ends a folder's name with "/"
      {"folder doc",      true,  irregular(AE_IFDIR),                    ConfigRestore::ERR_DAMAGED,      "",
                                                                         "unexpected entry services/file_service.json/"},
      {"device doc",      true,  irregular(AE_IFCHR),                    ConfigRestore::ERR_DAMAGED,      "",
                                                                         "unexpected entry services/file_service.json"},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    std::string path = Path("case" + std::to_string(n++) + ".cfx");
    if (c.exists) WriteAll(path, c.bytes);
    BackupManifest manifest;
    ServiceDocuments docs;
    BackupFileError error;
    EXPECT_FALSE(ReadBackupFile(path, &manifest, &docs, &error)) << c.what;
    EXPECT_EQ(c.code, error.code) << c.what << ": " << error.message;
    EXPECT_EQ(c.os_name, error.os_name) << c.what;
    if (c.message != nullptr) {
      EXPECT_EQ(c.message, error.message) << c.what;
    }
  }
}

TEST_F(BackupFileTest, FormatAndSystemAreJudgedByTheSettings) {
  std::string path = Path("v2.cfx");
  SetApplianceSetting("format_version", "2");
  ASSERT_TRUE(Export(path));
  BackupFileError error;
  EXPECT_TRUE(ReadBackupFile(path, nullptr, nullptr, &error)) << error.message;
  SetApplianceSetting("format_version", "1");
  EXPECT_FALSE(ReadBackupFile(path, nullptr, nullptr, &error));
  EXPECT_EQ(ConfigRestore::ERR_NEWER_FORMAT, error.code);
  SetApplianceSetting("os_name", "OtherOS");
  EXPECT_FALSE(ReadBackupFile(path, nullptr, nullptr, &error));
  EXPECT_EQ(ConfigRestore::ERR_OTHER_OS, error.code);
  EXPECT_EQ("VeltOS", error.os_name);
}

}  // namespace
}  // namespace sandbox

namespace sandbox {
namespace {

// Documents larger than every buffer on the way, written and read in pieces.
TEST_F(BackupFileTest, LargeExportReadsBackEveryItem) {
  WriteGeneratedServices(5000, 50, 100);
  std::string path = Path("large.cfx");
  ASSERT_TRUE(Export(path));
  // Past one gzip member: the header waits for the size in a kept place.
  ASSERT_GT(ServiceDocumentText("user").size(), 1u << 18);
  ServiceDocuments docs;
  BackupFileError error;
  ASSERT_TRUE(ReadBackupFile(path, nullptr, &docs, &error)) << error.message;
  for (const ServiceInfo& s : ServiceCatalogue()) EXPECT_EQ(ReadService(s.id), docs[s.id]) << s.id;
  EXPECT_EQ(5000u, docs["user"]["items"].size());
}

// Hand-made files need not be sorted; a name may still appear only once.
TEST_F(BackupFileTest, ItemsInAnyOrderButNoRepeatedName) {
  const std::string manifest = Manifest("VeltOS", kBackupFormatVersion, "[\"group\"]");
  auto file = [&](const std::string& name, const std::string& groups) {
    std::string path = Path(name);
    WriteTestArchive(path, {{"manifest.json", manifest}, {"services/group.json", groups}});
    return path;
  };
  ServiceDocuments docs;
  BackupFileError error;
  ASSERT_TRUE(ReadBackupFile(
      file("unsorted.cfx", R"({"items":[{"name":"zeta","gid":2},{"name":"alpha","gid":1}]})"),
      nullptr, &docs, &error))
      << error.message;
  ASSERT_EQ(2u, docs["group"]["items"].size());
  EXPECT_EQ("zeta", docs["group"]["items"][0]["name"].asString());
  EXPECT_EQ("alpha", docs["group"]["items"][1]["name"].asString());

  const std::string repeated =
      file("repeated.cfx",
           R"({"items":[{"name":"b","gid":2},{"name":"a","gid":1},{"name":"b","gid":3}]})");
  EXPECT_FALSE(ReadBackupFile(repeated, nullptr, &docs, &error));
  EXPECT_EQ(ConfigRestore::ERR_DAMAGED, error.code);
  EXPECT_NE(std::string::npos, error.message.find("duplicate name \"b\"")) << error.message;
  EXPECT_TRUE(docs.empty());

  const std::string badItem =
      file("bad_item.cfx", R"({"items":[{"name":"a","gid":1},{"name":"b","gid":-1}]})");
  EXPECT_FALSE(ReadBackupFile(badItem, nullptr, nullptr, &error));
  EXPECT_EQ(ConfigRestore::ERR_DAMAGED, error.code);
  EXPECT_NE(std::string::npos, error.message.find("group item 1")) << error.message;
}

// JSON text is UTF-8: a name that is not cannot be written faithfully, so the
// export fails rather than write a file that restores another name.
TEST_F(BackupFileTest, ExportOfANameThatIsNotUtf8Fails) {
  Json::Value groups(Json::objectValue);
  groups["items"].append(Json::Value(Json::objectValue));
  groups["items"][0]["name"] = "caf\xE9";
  groups["items"][0]["gid"] = 5;
  WriteService("group", groups);
  const std::string path = Path("latin1.cfx");
  errno = 0;
  EXPECT_FALSE(WriteBackupStream(path, CurrentManifest(), WriteServiceDocument));
  EXPECT_EQ(EILSEQ, errno);
  struct stat st;
  EXPECT_NE(0, stat(path.c_str(), &st));
}

}  // namespace
}  // namespace sandbox
