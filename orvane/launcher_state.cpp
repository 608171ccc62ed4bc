/*
 * Holds the one LauncherState, made on first call and shared afterwards.
 */
#include "launcher_state.h"

namespace orvane {

LauncherState& state() {
  static LauncherState the_state;
  return the_state;
}

}  // namespace orvane
