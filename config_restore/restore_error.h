// Translation of the backup library's restore error codes into web-API codes:
// the one place where restore codes are mapped.
#pragma once

#include <cstdint>

// Web-API code of each library restore code from -8 to 0, indexed by code + 8.
extern const std::uint32_t gRestoreErrorMap[9];

// The web-API code for a library restore code; 4401 for every code outside -8..0.
int ConfigRestoreMapError(int code);
