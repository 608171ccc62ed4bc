// What a run computes once at start and every routine reads: paths and server port.
#pragma once
#include <string>

#include "paths.h"

namespace orvane {

struct LauncherState {
  Paths paths;
  int WEB2PY_PORT = 0;
  std::string UI_PORT_LINE_SET;  // "let port = %s;" with the port
};

LauncherState& state();

}  // namespace orvane
