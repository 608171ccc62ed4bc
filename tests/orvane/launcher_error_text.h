// The text of the LauncherError that f throws, or "(no error)".
#pragma once

#include <functional>
#include <string>

#include "errors.h"

inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const orvane::LauncherError& e) {
    return e.what();
  }
  return "(no error)";
}
