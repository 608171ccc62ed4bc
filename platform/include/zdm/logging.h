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
// Closes the log file (tests use it between runs).
void zdm_logging_fini(void);
// One line: local time, level, source file, line and function, then the message.
int logger_log(const char *file, const char *func, int line, int level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
