// Sample and generated configurations of the sandbox appliance, for a first run,
// tests and benchmarks.
#pragma once

namespace sandbox {

// Replaces every service with the small sample configuration (user "admin" in
// "administrators", a few more users and groups, shared folders on "/volume1",
// hostname "velt-sandbox"), in one transaction.
void WriteSampleServices();

// Replaces users, groups and shared folders with `users`, `groups` and `shares`
// generated items (user i belongs to group i mod `groups`), in one transaction.
void WriteGeneratedServices(int users, int groups, int shares);

// Gives every `every`-th user, group and shared folder (in storage order) another
// uid, gid or path, in one transaction, so that a backup made before conflicts.
void ChangeGeneratedServices(int every);

}  // namespace sandbox
