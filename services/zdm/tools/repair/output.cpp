// Standard output of a run: every line is flushed as it is printed, and the first failed
// write is kept, so that the run does not end with success while its output was lost.
#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {
int s_stdout_errno = 0;  // of the first failed write

void note_stdout_state() {
  if (s_stdout_errno == 0 && ferror(stdout)) s_stdout_errno = errno != 0 ? errno : EIO;
}

void on_broken_pipe(int) {}
}  // namespace

void zdm_stdout_printf(const char *fmt, ...) {
  if (s_stdout_errno != 0) return;
  int saved_errno = errno;
  errno = 0;
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
  note_stdout_state();
  errno = saved_errno;
}

void zdm_report_open_failure(const char *path, int err) {
  zdm_report("open %s failed. errno: %s", path, strerror(err));
}

int zdm_output_finish(void) {
  errno = 0;
  fflush(stdout);
  note_stdout_state();
  if (s_stdout_errno == 0) return 0;
  zdm_report("write output <stdout> failed:%s", strerror(s_stdout_errno));
  return 5;
}

bool zdm_hold_standard_descriptors(void) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Standard input not readable, standard output and error not writable: as closed. Not
    // closed on exec, so that the debug tool's shell is started the same way.
    int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (held == fd) continue;
    if (held >= 0) close(held);
    return false;
  }
  return true;
}

void zdm_output_keep_running_on_broken_pipe(void) {
  // A handler rather than ignoring the signal: programs started through the shell (the debug
  // tool) get the default action back, as they expect.
  struct sigaction sa {};
  sa.sa_handler = on_broken_pipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}
