// Log lines and the progress lines that also go to standard output.
#pragma once

#include <cstdio>

#include "zdm/logging.h"

#define zdm_log(level, fmt, ...) logger_log(__FILE__, __func__, __LINE__, level, fmt __VA_OPT__(, ) __VA_ARGS__)

// Logged at info level and printed with a line end.
#define zdm_print(fmt, ...)                                        \
  do {                                                             \
    zdm_log(LOG_LEVEL_INFO, fmt __VA_OPT__(, ) __VA_ARGS__);       \
    zdm_stdout_printf(fmt "\n" __VA_OPT__(, ) __VA_ARGS__);        \
  } while (0)

// Logged at error level and printed on standard error with a line end: for failures the user
// must see even where standard output is lost or not read.
#define zdm_report(fmt, ...)                                       \
  do {                                                             \
    zdm_log(LOG_LEVEL_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__);      \
    fprintf(stderr, fmt "\n" __VA_OPT__(, ) __VA_ARGS__);          \
  } while (0)

// A path that could not be opened, with the system's reason (err is a positive error number):
// on standard error and in the log, beside whatever line the caller prints for the failure.
void zdm_report_open_failure(const char *path, int err);

// Prints on standard output at once. After a write there has failed (a full disk, a reader
// that went away), nothing more is printed: the run ends with zdm_output_finish.
void zdm_stdout_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes out what standard output still holds. 0, or 5 when anything printed in the run was
// lost; that is reported once, with the reason.
int zdm_output_finish(void);
// Holds each of descriptors 0, 1 and 2 that the run was started without on /dev/null, opened so
// that it still behaves as closed: otherwise the next file opened (the device, the log) would
// take its number, and our output would be written into it. Output to a standard output that
// was closed then fails like any other lost output. False when /dev/null cannot be opened.
bool zdm_hold_standard_descriptors(void);
// Makes a reader that went away a failed write (EPIPE) instead of a signal that ends the run
// unannounced, in the middle of a repair or with the status of a shell's "killed".
void zdm_output_keep_running_on_broken_pipe(void);
