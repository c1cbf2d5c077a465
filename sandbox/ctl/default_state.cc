#include "sandbox/ctl/default_state.h"

#include <cstdlib>

#ifndef VELT_CHECKOUT_STATE
#error "VELT_CHECKOUT_STATE names the checkout's state folder (set by CMake)"
#endif

namespace sandbox {

std::string UseStateFolderOr(const std::string& fallback) {
  const char* set = std::getenv("VELT_SANDBOX_STATE");
  if (set != nullptr && *set != '\0') return set;
  setenv("VELT_SANDBOX_STATE", fallback.c_str(), 1);
  return fallback;
}

std::string CheckoutStateFolder() { return VELT_CHECKOUT_STATE; }

}  // namespace sandbox
