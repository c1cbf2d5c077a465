#include "sandbox/veltbackup/temp_folder_store.h"

#include "sandbox/state/state.h"

#include <unistd.h>

namespace sandbox {
namespace {

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS temp_folder("
    "  path TEXT PRIMARY KEY,"
    "  pid INTEGER NOT NULL,"
    "  made_at INTEGER NOT NULL);";

sqlite3* FolderDb() {
  EnsureSchema("temp_folder", kSchema);
  return Db();
}

}  // namespace

void RecordTempFolder(const std::string& path) {
  sqlite3* db = FolderDb();
  WithTransaction([&] {
    Statement(db, "INSERT OR REPLACE INTO temp_folder(path, pid, made_at) VALUES(?1, ?2, ?3)")
        .bind(1, path)
        .bind(2, static_cast<long long>(getpid()))
        .bind(3, static_cast<long long>(std::time(nullptr)))
        .run();
  });
}

void ForgetTempFolder(const std::string& path) {
  sqlite3* db = FolderDb();
  WithTransaction(
      [&] { Statement(db, "DELETE FROM temp_folder WHERE path = ?1").bind(1, path).run(); });
}

std::vector<TempFolderRow> ListTempFolders() {
  Statement select(FolderDb(), "SELECT path, pid, made_at FROM temp_folder ORDER BY made_at, path");
  std::vector<TempFolderRow> rows;
  while (select.step()) {
    rows.push_back({select.text(0), static_cast<int>(select.integer(1)),
                    static_cast<std::time_t>(select.integer(2))});
  }
  return rows;
}

}  // namespace sandbox
