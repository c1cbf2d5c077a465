// Decides whether an export folder path read from a record may be served from
// and deleted.
#pragma once

#include <optional>
#include <string>

// The canonical form of `path` when it lies in an export location ("/tmp" or a
// volume's "@tmp", name beginning "config_export"); empty otherwise, with the
// reason logged.
std::optional<std::string> ConfigBackupVerifyFolder(const std::string& path);
