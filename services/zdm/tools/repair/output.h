// Log lines and the progress lines that also go to standard output.
#pragma once

#include <cstdio>

#include "zdm/logging.h"

#define zdm_log(level, fmt, ...) logger_log(__FILE__, __func__, __LINE__, level, fmt __VA_OPT__(, ) __VA_ARGS__)

// Logged at info level and printed with a line end.
#define zdm_print(fmt, ...)                                        \
  do {                                                             \
    zdm_log(LOG_LEVEL_INFO, fmt __VA_OPT__(, ) __VA_ARGS__);       \
    printf(fmt "\n" __VA_OPT__(, ) __VA_ARGS__);                   \
    fflush(stdout);                                                \
  } while (0)
