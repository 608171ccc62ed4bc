/*
 * Writes each report to a log stream shared through g_log_fp, and copies it to standard error for
 * errors, or for every line in debug mode. The stream is opened lazily, or replaced by
 * ojtr_open_logger, so a -l given before any report keeps the default file unopened.
 */
#include "ojtr_log.h"

#include <cerrno>
#include <cstdarg>

FILE *g_log_fp = nullptr;
int g_debug_mode = 0;

FILE *ojtr_get_logger()
{
    if (g_log_fp == nullptr)
        g_log_fp = fopen(TCFIX_DEFAULT_LOG, "a");
    return g_log_fp;
}

int ojtr_is_debug_mode()
{
    return g_debug_mode;
}

int ojtr_open_logger(const char *path)
{
    if (g_log_fp != nullptr) {
        fclose(g_log_fp);
        g_log_fp = nullptr;
    }
    g_log_fp = fopen(path, "a");
    return g_log_fp == nullptr ? -errno : 0;
}

void ojtr_log(ojtr_log_level_t level, const char *func, int line, const char *fmt, ...)
{
    const char *tag = level == OJTR_LOG_ERROR ? "ERROR" : "DEBUG";
    // errno is restored on exit, so a caller can still read the errno of a failure after logging
    // it.
    int saved = errno;
    FILE *log = ojtr_get_logger();
    if (log != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        fprintf(log, "[%s] [%s:%d] ", tag, func, line);
        vfprintf(log, fmt, ap);
        fputc('\n', log);
        va_end(ap);
        // Error lines reach the file at once; debug lines may be many.
        if (level == OJTR_LOG_ERROR)
            fflush(log);
    }
    if (level == OJTR_LOG_ERROR || g_debug_mode) {
        // The first va_list is used up by vfprintf, so a fresh one is started for the second copy.
        va_list ap;
        va_start(ap, fmt);
        fprintf(stderr, "[%s] [%s:%d] ", tag, func, line);
        vfprintf(stderr, fmt, ap);
        fputc('\n', stderr);
        va_end(ap);
    }
    errno = saved;
}
