// Log lines appended to the file named by ZDM_LOG_TARGET, one write per line.
#include "zdm/logging.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static int s_log_fd = -1;

static const char *level_name(int level) {
  switch (level) {
    case LOG_LEVEL_ERROR: return "ERROR";
    case LOG_LEVEL_WARNING: return "WARNING";
    case LOG_LEVEL_INFO: return "INFO";
    case LOG_LEVEL_DEBUG: return "DEBUG";
    case LOG_LEVEL_TRACE: return "TRACE";
    default: return "LOG";
  }
}

int zdm_logging_init(void) {
  zdm_logging_fini();
  const char *target = getenv("ZDM_LOG_TARGET");
  if (!target || !*target) return -ENOENT;
  int fd = open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return -errno;
  s_log_fd = fd;
  return 0;
}

void zdm_logging_fini(void) {
  if (s_log_fd >= 0) close(s_log_fd);
  s_log_fd = -1;
}

int logger_log(const char *file, const char *func, int line, int level, const char *fmt, ...) {
  if (s_log_fd < 0) return 0;
  int saved_errno = errno;  // callers print strerror(errno) after logging

  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm tm_local {};
  localtime_r(&tv.tv_sec, &tm_local);
  const char *base = file ? strrchr(file, '/') : nullptr;
  base = base ? base + 1 : (file ? file : "?");

  char text[4096];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm_local);
  int w = snprintf(text + n, sizeof text - n, ".%06ld [%s] %s:%d %s: ", static_cast<long>(tv.tv_usec),
                   level_name(level), base, line, func ? func : "?");
  if (w > 0) n += static_cast<size_t>(w) < sizeof text - n ? static_cast<size_t>(w) : sizeof text - n - 1;
  va_list ap;
  va_start(ap, fmt);
  w = vsnprintf(text + n, sizeof text - n, fmt, ap);
  va_end(ap);
  if (w > 0) n += static_cast<size_t>(w) < sizeof text - n ? static_cast<size_t>(w) : sizeof text - n - 1;
  if (n >= sizeof text - 1) n = sizeof text - 2;  // a cut line still ends with its line end
  text[n++] = '\n';

  ssize_t rc = write(s_log_fd, text, n);
  errno = saved_errno;
  return rc < 0 ? -1 : 0;
}
