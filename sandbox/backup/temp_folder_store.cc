#include "sandbox/backup/temp_folder_store.h"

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
        .Bind(1, path)
        .Bind(2, static_cast<long long>(getpid()))
        .Bind(3, static_cast<long long>(std::time(nullptr)))
        .Run();
  });
}

void ForgetTempFolder(const std::string& path) {
  sqlite3* db = FolderDb();
  WithTransaction(
      [&] { Statement(db, "DELETE FROM temp_folder WHERE path = ?1").Bind(1, path).Run(); });
}

std::vector<TempFolderRow> ListTempFolders() {
  Statement select(FolderDb(), "SELECT path, pid, made_at FROM temp_folder ORDER BY made_at, path");
  std::vector<TempFolderRow> rows;
  while (select.Step()) {
    rows.push_back({select.Text(0), static_cast<int>(select.Integer(1)),
                    static_cast<std::time_t>(select.Integer(2))});
  }
  return rows;
}

}  // namespace sandbox
