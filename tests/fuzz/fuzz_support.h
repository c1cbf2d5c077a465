// What the fuzz targets of this folder share: one state folder for the whole
// run, strict JSON reading of an input, and a check that stops the run.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

// Points VELT_SANDBOX_STATE at a fresh folder, once per process, removed at
// exit, and turns the journal of platform calls off.
const std::string& StateFolder();

// The input as one strict JSON text; false when it is none.
bool ParseJson(const uint8_t* data, size_t size, Json::Value* out);

// Aborts with `what` when `condition` is false, so libFuzzer keeps the input.
void Require(bool condition, const char* what);

}  // namespace fuzzsupport
