// Log lines appended to the file named by ZDM_LOG_TARGET, one write per line, or per buffer
// full of lines while a batch is open.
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

// Lines gathered by an open batch.
static bool s_batch = false;
static char s_pending[64 * 1024];
static size_t s_pending_len = 0;

// The time stamp text of the second last used: most lines of a run share their second.
static time_t s_stamp_second = -1;
static char s_stamp[32];
static size_t s_stamp_len = 0;

static void write_all(const char *data, size_t len) {
  while (len > 0) {
    ssize_t rc = write(s_log_fd, data, len);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    data += rc;
    len -= static_cast<size_t>(rc);
  }
}

static void flush_pending() {
  if (s_pending_len > 0 && s_log_fd >= 0) write_all(s_pending, s_pending_len);
  s_pending_len = 0;
}

void zdm_logging_batch_begin(void) { s_batch = true; }

void zdm_logging_batch_end(void) {
  int saved_errno = errno;
  flush_pending();
  s_batch = false;
  errno = saved_errno;
}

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
  s_stamp_second = -1;  // the time zone may have changed since
  return 0;
}

void zdm_logging_fini(void) {
  flush_pending();
  s_batch = false;
  if (s_log_fd >= 0) close(s_log_fd);
  s_log_fd = -1;
}

int logger_log(const char *file, const char *func, int line, int level, const char *fmt, ...) {
  if (s_log_fd < 0) return 0;
  int saved_errno = errno;  // callers print strerror(errno) after logging

  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  if (tv.tv_sec != s_stamp_second) {
    struct tm tm_local {};
    localtime_r(&tv.tv_sec, &tm_local);
    s_stamp_len = strftime(s_stamp, sizeof s_stamp, "%Y-%m-%d %H:%M:%S", &tm_local);
    s_stamp_second = tv.tv_sec;
  }
  const char *base = file ? strrchr(file, '/') : nullptr;
  base = base ? base + 1 : (file ? file : "?");

  char text[4096];
  memcpy(text, s_stamp, s_stamp_len);
  size_t n = s_stamp_len;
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

  ssize_t rc = 0;
  if (s_batch && level > LOG_LEVEL_WARNING) {
    if (s_pending_len + n > sizeof s_pending) flush_pending();
    memcpy(s_pending + s_pending_len, text, n);
    s_pending_len += n;
  } else {
    flush_pending();  // what was gathered comes first
    rc = write(s_log_fd, text, n);
  }
  errno = saved_errno;
  return rc < 0 ? -1 : 0;
}
