// The temporary folders this state has made, kept in its database, so that a
// folder is only ever reclaimed by the state that made it (several states share
// /tmp), and the removal that follows no link.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace sandbox {

struct TempFolderRow {
  std::string path;  // canonical
  int pid = 0;       // the process that made it
  std::time_t made_at = 0;
};

// Records a folder just made by this process; throws on a database error.
void RecordTempFolder(const std::string& path);
// Forgets a folder (removed, or no longer ours to remove); no effect when unknown.
void ForgetTempFolder(const std::string& path);
// Every recorded folder, oldest first.
std::vector<TempFolderRow> ListTempFolders();

// Removes the tree at `path`: a link is removed as a link and never walked, a
// folder is emptied through descriptors opened without following links. True
// when nothing is left; the root is never removed.
bool RemoveTree(const std::string& path);

}  // namespace sandbox
