// The configuration-backup log's entries as sandboxctl and tests read them.
#pragma once

#include <string>
#include <vector>

namespace sandbox {

struct ConfbkpLogEntry {
  long long id;
  long long time;  // seconds since the epoch
  int level;
  int type;
  unsigned int event;
  std::string args[4];
};

// Every entry, oldest first.
std::vector<ConfbkpLogEntry> ReadConfbkpLog();
// Deletes every entry.
void ClearConfbkpLog();

}  // namespace sandbox
