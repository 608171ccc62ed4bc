// tcfix's logger. Every report is one line "[ERROR] [func:line] msg" or
// "[DEBUG] [func:line] msg". Lines go to the log file (-l, or the built-in
// default opened on first use); error lines also go to standard error, debug
// lines only in debug mode (-D). Without a log file, log copies are dropped.
#pragma once

#include <cstdio>

#ifndef TCFIX_DEFAULT_LOG
#define TCFIX_DEFAULT_LOG "/zk/log/oj/tcfix.log"
#endif

extern FILE *g_log_fp;
extern int g_debug_mode;

// The log stream, opened for appending on first use; nullptr when it cannot be opened.
FILE *ojtr_get_logger();
int ojtr_is_debug_mode();

// Closes the current log (if any) and opens path for appending. 0, or -errno.
int ojtr_open_logger(const char *path);

enum ojtr_log_level_t { OJTR_LOG_ERROR, OJTR_LOG_DEBUG };

void ojtr_log(ojtr_log_level_t level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define OJTR_ERROR(...) ojtr_log(OJTR_LOG_ERROR, __func__, __LINE__, __VA_ARGS__)
#define OJTR_DEBUG(...) ojtr_log(OJTR_LOG_DEBUG, __func__, __LINE__, __VA_ARGS__)
