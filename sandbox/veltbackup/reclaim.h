// Reclaiming what exports and restore sessions leave behind: folders of export
// workers that died, folders no record names, finished exports never
// downloaded and restore sessions nobody came back to. Only what this state
// made is ever touched, never what a live process or a restore job holds.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace sandbox {

// What one pass removed.
struct ReclaimReport {
  std::vector<std::string> folders;   // export folders, by path
  std::vector<std::string> exports;   // export records, by id
  std::vector<std::string> sessions;  // restore sessions, by id
  std::vector<std::string> bodies;    // request bodies the web server left, by path
};

// The web server's folder for request bodies, in the state folder.
std::string ServerBodyFolder();

// A body the web server buffers is written until its last byte and read by the
// entry until the request ends; one untouched this long belongs to no request.
constexpr std::time_t kServerBodyAge = 3600;

// One pass at time `now`. A folder whose maker is gone and that no export record
// names goes at once; an export record (and its folder) or a restore session
// goes once passes have seen it idle for the retention ("retention_hours").
// A file in the web server's body folder goes once untouched for
// kServerBodyAge (a server killed mid-request never removes its own).
// Logs each removal. Throws on a database error.
ReclaimReport Reclaim(std::time_t now);

// A pass at `now` unless one ran less than a minute before; never throws (a
// failure is logged), so callers on the way of an export or an upload may call
// it without a guard.
void ReclaimCheaply(std::time_t now = std::time(nullptr));

}  // namespace sandbox
