// Writing the server port into the user interface's start-up script.
#pragma once

namespace orvane {

// Rewrites the port line of the script; ends the run with status 1 when it cannot.
void write_UI_port_file();

}  // namespace orvane
