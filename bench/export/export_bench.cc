// Times the configuration export of a large appliance (100,000 users, 10,000
// groups, 5,000 shared folders) and, for scale, `tar -czf` of the same
// documents; prints the figures. Each step runs in a child process so that its
// peak memory is its own.
#include "platform/veltbackup/config_backup.h"

#include "sandbox/backup/backup_file.h"
#include "sandbox/backup/config_store.h"
#include "sandbox/backup/sample_config.h"
#include "sandbox/state/temp_state.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

struct Run {
  bool ok;
  double seconds;
  long peak_kib;
};

// Runs `body` in a child; its success, wall time and peak resident memory.
Run InChild(const std::function<bool()>& body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {false, 0, 0};
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, seconds, usage.ru_maxrss};
}

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void Report(const char* what, const Run& run, long long bytes) {
  std::printf("%-34s %s  %8.3f s  peak %7.1f MiB", what, run.ok ? "ok  " : "FAIL", run.seconds,
              run.peak_kib / 1024.0);
  if (bytes >= 0) std::printf("  file %8.2f MiB", bytes / 1048576.0);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int users = argc > 1 ? std::atoi(argv[1]) : 100000;
  int groups = argc > 2 ? std::atoi(argv[2]) : 10000;
  int shares = argc > 3 ? std::atoi(argv[3]) : 5000;
  sandbox::TempStateDir state;
  const std::string dir = state.path();
  std::printf("configuration: %d users, %d groups, %d shared folders\n", users, groups, shares);

  Report("generate configuration", InChild([&] {
           sandbox::WriteGeneratedServices(users, groups, shares);
           return true;
         }),
         -1);

  const std::string cfx = dir + "/tempConfig.cfx";
  Run exported = InChild([&] { return VELT::Backup::ConfigBackup::exportCfx(cfx); });
  Report("exportCfx", exported, FileSize(cfx));

  Report("ReadBackupFile (validate + parse)", InChild([&] {
           sandbox::ServiceDocuments docs;
           sandbox::BackupFileError error;
           return sandbox::ReadBackupFile(cfx, nullptr, &docs, &error) &&
                  docs["user"]["items"].size() == static_cast<unsigned>(users);
         }),
         -1);

  const std::string plain = dir + "/plain";
  Report("write documents as files", InChild([&] {
           if (mkdir(plain.c_str(), 0700) != 0 || mkdir((plain + "/services").c_str(), 0700) != 0) {
             return false;
           }
           std::ofstream(plain + "/manifest.json") << "{}";
           for (const sandbox::ServiceInfo& s : sandbox::ServiceCatalogue()) {
             std::ofstream out(plain + "/services/" + s.id + ".json");
             out << sandbox::ServiceDocumentText(s.id);
             if (!out) return false;
           }
           return true;
         }),
         -1);

  const std::string tarball = dir + "/plain.tar.gz";
  Run tarred = InChild([&] {
    execlp("tar", "tar", "-czf", tarball.c_str(), "-C", plain.c_str(), "manifest.json", "services",
           static_cast<char*>(nullptr));
    return false;
  });
  Report("tar -czf of the same documents", tarred, FileSize(tarball));
  return 0;
}
