/*
 * Switches simdjson to its fallback kernel in MORIX_NO_SIMD builds, inside a static initialiser
 * that runs once even among threads.
 */
#include "common/simd.h"

#include <simdjson.h>

namespace morix {

void ChooseJsonKernels() {
#ifdef MORIX_NO_SIMD
  static const bool chosen = [] {
    if (const simdjson::implementation* portable = simdjson::get_available_implementations()["fallback"]) {
      simdjson::get_active_implementation() = portable;
    }
    return true;
  }();
  (void)chosen;
#endif
}

}  // namespace morix
