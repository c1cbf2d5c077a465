// The module's registration tables: how the host finds each method's handler
// and parameter check function by (api, version, method).
#pragma once

#include "common/export.h"

#include <cstddef>
#include <cstdint>

namespace VELT {
class APIRequest;
class APIResponse;
}  // namespace VELT

// Serves one request; the outcome goes only through the response.
using APIHandler = void (*)(VELT::APIRequest*, VELT::APIResponse*);
// True lets the request through; false means an error is already set on the response.
using APIChecker = bool (*)(VELT::APIRequest*, VELT::APIResponse*);

// One row of the handler table; every field takes one pointer-width slot.
struct APITableEntry {
  const char* api;
  std::int32_t version;
  const char* method;
  APIHandler handler;
};

// One row of the check table; the reserved words are always zero.
struct APICheckTableEntry {
  const char* api;
  std::int32_t version;
  const char* method;
  APIChecker check;
  std::uintptr_t reserved1;
  std::uintptr_t reserved2;
};

// The host reads the rows word by word, as on the 32-bit appliance where every
// field is one word; on 64-bit the version is followed by padding to keep that.
static_assert(sizeof(APIHandler) == sizeof(void*) && sizeof(APIChecker) == sizeof(void*));
static_assert(sizeof(APITableEntry) == 4 * sizeof(void*));
static_assert(offsetof(APITableEntry, api) == 0 * sizeof(void*));
static_assert(offsetof(APITableEntry, version) == 1 * sizeof(void*));
static_assert(offsetof(APITableEntry, method) == 2 * sizeof(void*));
static_assert(offsetof(APITableEntry, handler) == 3 * sizeof(void*));
static_assert(sizeof(APICheckTableEntry) == 6 * sizeof(void*));
static_assert(offsetof(APICheckTableEntry, api) == 0 * sizeof(void*));
static_assert(offsetof(APICheckTableEntry, version) == 1 * sizeof(void*));
static_assert(offsetof(APICheckTableEntry, method) == 2 * sizeof(void*));
static_assert(offsetof(APICheckTableEntry, check) == 3 * sizeof(void*));
static_assert(offsetof(APICheckTableEntry, reserved1) == 4 * sizeof(void*));
static_assert(offsetof(APICheckTableEntry, reserved2) == 5 * sizeof(void*));

extern "C" {
// The handler table, ended by an all-zero row.
VELT_MODULE_EXPORT extern const APITableEntry gTable[];
// The check table, ended by an all-zero row.
VELT_MODULE_EXPORT extern const APICheckTableEntry gCheckTable[];
// The first row of gTable; the same address on every call.
VELT_MODULE_EXPORT const APITableEntry* GetAPITable();
// The first row of gCheckTable; the same address on every call.
VELT_MODULE_EXPORT const APICheckTableEntry* GetAPICheckTable();
}
