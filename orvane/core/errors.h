// How the launcher carries failures: an error with a text description that a routine
// either handles where it occurs or passes on to its caller.
#pragma once
#include <stdexcept>
#include <string>

namespace orvane {

// A failure with its description (UTF-8).
struct LauncherError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The lock of the server start was not obtained in time.
struct FileLockException : LauncherError {
  FileLockException() : LauncherError("Timeout occured.") {}
};

// Ends the run with a status and a message on standard error. Deliberately not a
// std::exception, so that the guarded blocks of the commands let it through.
struct ExitRequest {
  int status;
  std::string message;
};

// Exit status of a run ended by an error that no command handled.
constexpr int EXIT_FAILED = 2;
// Exit status of a run whose command did not do its job: the user interface's port
// line cannot be written, or "stop" or "restart" did not stop or start the server.
constexpr int EXIT_COMMAND_FAILED = 1;

}  // namespace orvane
