// Log lines into the file named by the environment variable ZDM_LOG_TARGET.
#pragma once

enum {
  LOG_LEVEL_NONE = 0,
  LOG_LEVEL_ERROR = 1,
  LOG_LEVEL_WARNING = 2,
  LOG_LEVEL_INFO = 3,
  LOG_LEVEL_DEBUG = 4,
  LOG_LEVEL_TRACE = 5,
  LOG_LEVEL_ALL = 6,
};

// Opens (appending, creating when absent) the file named by ZDM_LOG_TARGET.
// 0, or a negative error number; without a log file, lines are dropped.
int zdm_logging_init(void);
// Closes the log file (tests use it between runs), after writing what a batch holds.
void zdm_logging_fini(void);
// Between these two calls, for loops that log a line per item, lines are gathered and written
// in large pieces instead of one write each. They reach the file in their order: when the
// gathered lines fill the buffer, before an error or warning line (written at once), and at
// the latest when the batch ends.
void zdm_logging_batch_begin(void);
void zdm_logging_batch_end(void);
// One line: local time, level, source file, line and function, then the message.
int logger_log(const char *file, const char *func, int line, int level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
