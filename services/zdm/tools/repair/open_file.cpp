/*
 * Opens a file non-blocking, keeps it only if fstat shows a regular file, then restores blocking
 * mode; every failure path closes the descriptor before returning the negative error.
 */
#include "open_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int zdm_open_regular(const char *path, int flags, mode_t mode, struct stat *st) {
  memset(st, 0, sizeof *st);
  int fd = open(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return -errno;
  int err = 0;
  if (fstat(fd, st) != 0) {
    err = -errno;
    memset(st, 0, sizeof *st);
  } else if (!S_ISREG(st->st_mode)) {
    err = -EINVAL;
  } else {
    int fl = fcntl(fd, F_GETFL);
    // When F_GETFL fails, F_SETFL is skipped and errno is F_GETFL's.
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = -errno;
  }
  if (err < 0) {
    close(fd);
    return err;
  }
  return fd;
}
