// Times every step of a backup and a restore on generated configurations of
// growing size (users; groups a tenth of them, shared folders a twentieth; 1 %
// of each changed on the appliance after the backup, so that conflicts exist),
// each beside a baseline that does the same bytes' worth of plain work, run
// alternately in the same run. Every step runs in a child process, so its peak
// resident memory is its own. Prints medians; `--repeat N` runs each pair N
// times.
#include "platform/veltbackup/config_backup.h"
#include "platform/veltbackup/config_restore.h"
#include "sandbox/appliance/appliance_settings.h"
#include "sandbox/appliance/config_store.h"
#include "sandbox/appliance/sample_config.h"
#include "sandbox/cfx/backup_file.h"
#include "sandbox/cfx/current_backup.h"
#include "sandbox/restore/restore_runner.h"
#include "sandbox/restore/session_index.h"
#include "sandbox/restore/session_store.h"
#include "sandbox/state/state.h"
#include "sandbox/testing/temp_state.h"

#include <fcntl.h>
#include <json/writer.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using VELT::Backup::ConfigRestore;

struct Run {
  bool ok = false;
  double seconds = 0;
  double peakMiB = 0;
};

// Runs `body` in a child; its success, wall time and peak resident memory.
Run InChild(const std::function<bool()>& body) {
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {};
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peakMiB = usage.ru_maxrss / 1024.0;
  return run;
}

// Runs a shell command as a child; its peak is the largest of its processes.
Run Shell(const std::string& command) {
  return InChild([&] {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    return false;
  });
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// The folder of this program, where the build puts the entry's programs too.
std::string ProgramFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  const std::string self(path, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

bool CopyFile(const std::string& from, const std::string& to) {
  return std::system(("cp " + Quoted(from) + " " + Quoted(to)).c_str()) == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  std::vector<double> seconds, baseSeconds;
  double peak = 0, basePeak = 0;
  bool ok = true;
  void add(const Run& r) {
    ok = ok && r.ok;
    seconds.push_back(r.seconds);
    peak = std::max(peak, r.peakMiB);
  }
  void addBase(const Run& r) {
    ok = ok && r.ok;
    baseSeconds.push_back(r.seconds);
    basePeak = std::max(basePeak, r.peakMiB);
  }
};

void Print(int users, const char* step, const Figures& f, const char* baseline) {
  const double t = Median(f.seconds);
  std::printf("%8d  %-28s %s %9.3f s %7.1f MiB", users, step, f.ok ? "ok  " : "FAIL", t, f.peak);
  if (!f.baseSeconds.empty()) {
    const double b = Median(f.baseSeconds);
    std::printf("   %-34s %8.3f s %7.1f MiB   ratio %5.2f", baseline, b, f.basePeak,
                b > 0 ? t / b : 0);
  }
  std::printf("\n");
}

// A list that holds every service of the catalogue.
class AllServices {
 public:
  AllServices() : list_(VLIBCSzListAlloc(8)) {
    for (const sandbox::ServiceInfo& s : sandbox::ServiceCatalogue()) VLIBCSzListPush(&list_, s.id);
  }
  ~AllServices() { VLIBCSzListFree(list_); }
  AllServices(const AllServices&) = delete;
  AllServices& operator=(const AllServices&) = delete;
  PVLIBSZLIST get() const { return list_; }

 private:
  PVLIBSZLIST list_;
};

// Writes the documents as plain files, the input of the export's baseline.
bool WritePlainDocuments(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 || mkdir((folder + "/services").c_str(), 0700) != 0)
    return false;
  std::ofstream(folder + "/manifest.json") << "{}";
  struct FileSink : sandbox::DocumentSink {
    std::ofstream out;
    bool Write(const char* data, size_t size) override {
      out.write(data, static_cast<std::streamsize>(size));
      return static_cast<bool>(out);
    }
  };
  for (const sandbox::ServiceInfo& s : sandbox::ServiceCatalogue()) {
    FileSink sink;
    sink.out.open(folder + "/services/" + s.id + ".json", std::ios::binary);
    if (!sandbox::WriteServiceDocument(s.id, sink)) return false;
  }
  return true;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Writes the rows of a session's index as plain tables, the input of the
// restore's baseline: item(service, name, number, description, admin, volume,
// path, links: memberships joined by line feeds) and document(service, doc).
bool WriteIndexRows(const std::string& indexPath, const std::string& rowsPath) {
  sandbox::SessionIndex index;
  sqlite3* db = nullptr;
  if (!index.Open(indexPath) || sqlite3_open(rowsPath.c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db,
                         "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;"
                         "CREATE TABLE item(service TEXT, name TEXT, number INTEGER,"
                         " description TEXT, admin INTEGER, volume TEXT, path TEXT, links TEXT);"
                         "CREATE TABLE document(service TEXT, doc TEXT);",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* item = nullptr;
  sqlite3_stmt* doc = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO item VALUES(?, ?, ?, ?, ?, ?, ?, ?)", -1, &item,
                                nullptr) == SQLITE_OK;
  ok = ok &&
       sqlite3_prepare_v2(db, "INSERT INTO document VALUES(?, ?)", -1, &doc, nullptr) == SQLITE_OK;
  auto text = [](sqlite3_stmt* st, int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  };
  for (const sandbox::ServiceInfo& info : sandbox::ServiceCatalogue()) {
    if (!ok || !index.Has(info.id)) continue;
    if (!info.is_list) {
      text(doc, 1, info.id);
      Json::StreamWriterBuilder compact;
      compact["indentation"] = "";
      text(doc, 2, Json::writeString(compact, index.Document(info.id)));
      ok = sqlite3_step(doc) == SQLITE_DONE && sqlite3_reset(doc) == SQLITE_OK;
      continue;
    }
    std::unique_ptr<sandbox::ItemCursor> items = index.Items(info.id, true);
    sandbox::ListItem row;
    while (ok && items->Next(row)) {
      std::string links;
      for (const std::string& link : row.links) links += (links.empty() ? "" : "\n") + link;
      text(item, 1, info.id);
      text(item, 2, row.name);
      sqlite3_bind_int64(item, 3, row.number);
      text(item, 4, row.description);
      sqlite3_bind_int(item, 5, row.admin ? 1 : 0);
      text(item, 6, row.volume);
      text(item, 7, row.path);
      text(item, 8, links);
      ok = sqlite3_step(item) == SQLITE_DONE && sqlite3_reset(item) == SQLITE_OK;
    }
  }
  sqlite3_finalize(item);
  sqlite3_finalize(doc);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Which of "export", "upload", "listing" and "restore" to time; the upload is
// always made, since the later steps read its session.
struct Steps {
  std::set<std::string> names = {"export", "upload", "listing", "restore"};
  bool has(const char* name) const { return names.count(name) != 0; }
};

void BenchSize(int users, int repeat, const std::string& loadScript, const Steps& steps) {
  sandbox::TempStateDir state;
  const std::string dir = state.Path();
  const std::string cfx = dir + "/backup.cfx";
  const std::string idFile = dir + "/session_id";
  const int groups = users / 10, shares = users / 20;

  Figures generated;
  generated.add(InChild([&] {
    // Limits above the sizes, so that the listings list rather than refuse.
    sandbox::SetApplianceSetting("max_user_account", std::to_string(users * 2));
    sandbox::SetApplianceSetting("max_group_account", std::to_string(groups * 2 + 10));
    sandbox::WriteGeneratedServices(users, groups, shares);
    // The administrator that the calls through the entry run as.
    Json::Value admin(Json::objectValue);
    admin["name"] = "admin";
    admin["uid"] = 1024;
    admin["admin"] = true;
    admin["groups"] = Json::Value(Json::arrayValue);
    Json::Value one(Json::objectValue);
    one["items"].append(admin);
    sandbox::MergeService("user", one, sandbox::ApplyMode::kMergeOverwrite);
    // As a process that ends normally would, leave no write-ahead log behind:
    // every later step's process would rebuild its index when it opens the state.
    sandbox::CloseDb();
    return true;
  }));
  Print(users, "generate (setup)", generated, "");

  Figures exported;
  const std::string plain = dir + "/plain";
  Run plainRun = InChild([&] { return WritePlainDocuments(plain); });
  if (!plainRun.ok) std::printf("cannot write the plain documents\n");
  for (int i = 0; i < (steps.has("export") ? repeat : 1); ++i) {
    exported.add(InChild([&] { return VELT::Backup::ConfigBackup::exportCfx(cfx); }));
    if (!steps.has("export")) break;
    exported.addBase(Shell("tar -czf " + Quoted(dir + "/plain.tar.gz") + " -C " + Quoted(plain) +
                           " manifest.json services"));
  }
  if (steps.has("export")) Print(users, "export", exported, "tar -czf of the documents");
  std::system(("rm -rf " + Quoted(plain) + " " + Quoted(dir + "/plain.tar.gz")).c_str());
  struct stat st {};
  stat(cfx.c_str(), &st);
  std::printf("%8d  backup file %.2f MiB\n", users, st.st_size / 1048576.0);

  InChild([] {
    sandbox::ChangeGeneratedServices(100);
    sandbox::CloseDb();  // as in the generating step
    return true;
  });

  // Upload: the host's stored upload becomes a session (copy, validate, index).
  Figures upload;
  const std::string stored = dir + "/upload.cfx";
  const std::string f = dir + "/f.cfx";
  const int uploads = steps.has("upload") ? repeat : 1;
  for (int i = 0; i < uploads; ++i) {
    if (!CopyFile(cfx, stored)) std::printf("cannot copy the backup\n");
    upload.add(InChild([&] {
      std::string id;
      if (ConfigRestore::taskCreate(stored, id) != 0) return false;
      std::ofstream(idFile) << id << "\n";
      return true;
    }));
    unlink(stored.c_str());
    if (i + 1 < uploads) ConfigRestore::taskRemove(ReadFirstLine(idFile));
    if (!steps.has("upload")) break;
    CopyFile(cfx, f);
    upload.addBase(Shell("gunzip -c " + Quoted(f) + " | gzip -c > " + Quoted(f + ".g") + " && mv " +
                         Quoted(f + ".g") + " " + Quoted(f)));
  }
  if (steps.has("upload"))
    Print(users, "upload (session opening)", upload, "gunzip -c f | gzip -c > g && mv g f");
  const std::string id = ReadFirstLine(idFile);

  const std::string gunzip = "gunzip -c " + Quoted(cfx) + " > /dev/null";
  Figures first, later, check, tree, treeShared, treeCall;
  const std::string veltCall = ProgramFolder() + "/velt-call";
  for (int i = 0; i < (steps.has("listing") ? repeat : 0); ++i) {
    auto conflicts = [&] {
      AllServices all;
      Json::Value listing;
      int limit = 0;
      ConfigRestore::ErrorCode error = ConfigRestore::ERR_NONE;
      return ConfigRestore::taskUGConflictList(id.c_str(), all.get(), 0, true, true, true, listing,
                                               limit, error) == 0 &&
             listing["user"].size() == static_cast<unsigned>(users / 100);
    };
    // The first call after opening, then a later one: each is its own request.
    if (i == 0) first.add(InChild(conflicts));
    if (i == 0) first.addBase(Shell(gunzip));
    later.add(InChild(conflicts));
    later.addBase(Shell(gunzip));
    check.add(InChild([&] {
      AllServices all;
      ConfigRestore::ErrorCode error = ConfigRestore::ERR_NONE;
      return ConfigRestore::taskAccountCheck(id, "user0000001", all.get(), 1, error) >= 0;
    }));
    check.addBase(Shell(gunzip));
    tree.add(InChild([&] {
      Json::Value t;
      return ConfigRestore::taskTreeGet(id, false, t) == 0;
    }));
    treeShared.add(InChild([&] {
      Json::Value t;
      return ConfigRestore::taskTreeGet(id, true, t) == 0 &&
             t[1]["services"][0]["shared_folders"].size() == static_cast<unsigned>(shares);
    }));
    // The same listing as the page asks for it, the whole call: the entry's
    // program loads the module, which checks the request, reads the session
    // and writes the reply with every shared folder.
    treeCall.add(Shell(Quoted(veltCall) + " VELT.Backup.Config.Restore 2 list " +
                       Quoted("{\"cfx_id\": \"" + id + "\", \"is_show_shared_folder\": true}") +
                       " 2>/dev/null | grep -q '\"success\" *: *true'"));
  }
  if (steps.has("listing")) {
    Print(users, "list_conflict, first call", first, "gunzip -c f > /dev/null");
    Print(users, "list_conflict, later call", later, "gunzip -c f > /dev/null");
    Print(users, "account check", check, "gunzip -c f > /dev/null");
    Print(users, "content tree", tree, "");
    Print(users, "content tree, shared folders", treeShared, "");
    Print(users, "content listing v2, velt-call", treeCall, "");
  }
  if (!steps.has("restore")) {
    ConfigRestore::taskRemove(id);
    return;
  }

  // The restore of every service with overwrite in three cases, each run
  // alternately in the same run: into an appliance without users, groups and
  // shared folders (every row written: the full rewrite, beside loading the
  // same rows into a copy of that state database with sqlite3 in one
  // transaction); then of the same file again (the configuration equals the
  // file: nothing to write); then after 1 % of the items changed here. The
  // last two follow the tree request of the page's confirmation, as they do
  // through the page.
  Figures full, unchanged, unchangedUnplanned, changed, replan;
  // The page reads the tree for its confirmation before it starts the
  // restore; after a change here that request plans the lists again.
  auto confirmation = [&] {
    return InChild([&] {
      Json::Value t;
      return ConfigRestore::taskTreeGet(id, false, t) == 0;
    });
  };
  const std::string rowsPath = dir + "/rows.db";
  InChild([&] {
    sandbox::RestoreSession session;
    return sandbox::LoadSession(id, session) &&
           WriteIndexRows(sandbox::SessionIndexPath(session.copy_path), rowsPath);
  });
  const std::string dbCopy = dir + "/copy.db";
  auto restoreAll = [&] {
    return InChild([&] {
      Json::Value params(Json::objectValue);
      params["cfx_id"] = id;
      params["services"] = "user,group,share,network,time,file_service";
      params["overwrite"] = true;
      params["user"] = "user0000001";
      sandbox::RunRestoreJob(0, params);
      std::unique_ptr<QOR::Task> task(ConfigRestore::taskGet(id.c_str()));
      return task && task->isFinished() && !task->hasProperty("err_code");
    });
  };
  for (int i = 0; i < repeat; ++i) {
    InChild([] {
      sandbox::WithTransaction([] {
        for (const char* table : {"cfg_user", "cfg_group", "cfg_member", "cfg_share"})
          sandbox::Statement(sandbox::Db(), (std::string("DELETE FROM ") + table).c_str()).Run();
        sandbox::BumpConfigGeneration("user");
        sandbox::BumpConfigGeneration("share");
      });
      sandbox::CloseDb();
      return true;
    });
    // The copy is made with the sqlite3 program too, so that it holds whatever
    // the write-ahead log held; it is not timed.
    unlink(dbCopy.c_str());
    std::system(("sqlite3 " + Quoted(dir + "/sandbox.db") + " \".backup " + dbCopy + "\"").c_str());
    full.add(restoreAll());
    full.addBase(Shell(Quoted(loadScript) + " " + Quoted(dbCopy) + " " + Quoted(rowsPath)));
    unlink(dbCopy.c_str());
    // The same file again straight away, as a script would start it: no tree
    // request first, so the runner plans every list itself.
    unchangedUnplanned.add(restoreAll());
    replan.add(confirmation());
    unchanged.add(restoreAll());
    InChild([] {
      sandbox::ChangeGeneratedServices(100);
      sandbox::CloseDb();
      return true;
    });
    replan.add(confirmation());
    changed.add(restoreAll());
  }
  unchanged.baseSeconds = unchangedUnplanned.baseSeconds = changed.baseSeconds = full.seconds;
  unchanged.basePeak = unchangedUnplanned.basePeak = changed.basePeak = full.peak;
  Print(users, "content tree, after a change", replan, "");
  Print(users, "restore, full rewrite", full, "sqlite3 load of the same rows");
  Print(users, "restore, file equal to here", unchanged, "the full rewrite above");
  Print(users, "restore, equal, no tree", unchangedUnplanned, "the full rewrite above");
  Print(users, "restore, 1 % changed", changed, "the full rewrite above");
  ConfigRestore::taskRemove(id);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 100000, 1000000};
  int repeat = 3;
  std::string loadScript = "bench/backup_restore/load_rows.sh";
  Steps steps;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--sizes") {
      sizes.clear();
      std::stringstream list(value);
      std::string size;
      while (std::getline(list, size, ',')) sizes.push_back(std::atoi(size.c_str()));
    } else if (option == "--repeat") {
      repeat = std::max(1, std::atoi(value.c_str()));
    } else if (option == "--load-script") {
      loadScript = value;
    } else if (option == "--steps") {
      steps.names.clear();
      std::stringstream list(value);
      std::string step;
      while (std::getline(list, step, ',')) steps.names.insert(step);
    }
  }
  std::printf("%8s  %-28s %s %11s %11s   %-34s %10s %11s   %s\n", "users", "step", "    ", "time",
              "peak", "baseline", "time", "peak", "ratio");
  for (int users : sizes) BenchSize(users, repeat, loadScript, steps);
  return 0;
}
