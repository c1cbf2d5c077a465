// Reader holds on task records: setting a record's finished mark waits for
// every other process that is reading the record through a handle.
//
// A status poll reads a record in several calls (the error code, the finished
// mark) and then asks whether the record's creator lives. A poll that read
// "not finished" must find the creator alive, and one that read no error code
// must not then read the mark set. So a handle takes a shared hold on its
// record before its first read and keeps it until it is destroyed, and setting
// the mark waits until no other process holds the record. The creator then
// stays alive, and the mark unset, while a reader that began before the mark
// is still at work; one that begins later reads the mark set.
//
// The holds are POSIX record locks on one byte per record id of a lock file in
// the state folder: the kernel drops them with the process that held them, a
// forked child does not inherit them, and a process's own holds never make it
// wait for itself. Two ids on one byte only make a mark wait for a reader of
// the other record.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace sandbox {

// How long setting a mark waits for the readers of its record before it sets
// it anyway: a safety net against a reader that never ends, far beyond any poll.
constexpr std::chrono::seconds kMarkWaitsForReaders{60};

// The lock file's name in the state folder.
inline constexpr char kReaderLockFile[] = "task-readers.lock";

// Gives `handle` a hold on record `id` unless it has one; waits while the
// record's mark is being set. Without a usable state folder it holds nothing.
void HoldForReading(const void* handle, const std::string& id);

// Ends the hold of `handle`, if it has one.
void ReleaseHold(const void* handle);

// Runs `setMark` (one transaction that sets the mark of record `id`) once no
// other process holds `id`, or after kMarkWaitsForReaders; holds asked for
// meanwhile wait until it has run.
void WithReadersDone(const std::string& id, const std::function<void()>& setMark);

}  // namespace sandbox
