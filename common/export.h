// Marks the few names the host looks up in the module; everything else is
// built hidden.
#pragma once

#define VELT_MODULE_EXPORT __attribute__((visibility("default")))
