// The device lock: an exclusive advisory lock on a file named after the device path.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "open_file.h"
#include "output.h"
#include "paths.h"
#include "repair.h"
#include "zdm/md5.h"

int zdm_trylock(task_stat *stat) {
  const char *path = stat->args.path;
  if (parse_option(stat->args.option, "nolock", nullptr) == 0) {
    zdm_log(LOG_LEVEL_INFO, "skipped locking on %s due to \"nolock\" option", path);
    return 0;
  }

  struct stat st;
  if (::stat(ZDMFIX_LOCK_ROOT, &st) != 0) {
    stat->error = errno;
    zdm_log(LOG_LEVEL_WARNING, "zdm lock root path(%s) is not exist", ZDMFIX_LOCK_ROOT);
    return -1;
  }

  // The name holds the digest of the path text as given, so two spellings give two locks.
  MD5Context md5;
  unsigned char digest[16];
  MD5Init(&md5);
  MD5Update(&md5, path, strlen(path));
  MD5Final(digest, &md5);
  char digest_text[37];
  uuid_unparse_lower(digest, digest_text);

  char *lockpath = nullptr;
  if (asprintf(&lockpath, "%s/zdm_%s.lock", ZDMFIX_LOCK_ROOT, digest_text) < 0) {
    stat->error = errno ? errno : ENOMEM;
    zdm_log(LOG_LEVEL_ERROR, "zdm make lockpath fail: %s", strerror(stat->error));
    return -1;
  }

  // Not following a symbolic link: a planted link must not make us create or lock another file.
  // Only a regular file is taken: a FIFO planted there must not hold the run in open().
  int fd = zdm_open_regular(lockpath, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644, &st);
  if (fd < 0) {
    stat->error = -fd;
    zdm_log(LOG_LEVEL_ERROR, "zdm try open lockfile %s failed: %s", lockpath, strerror(stat->error));
    free(lockpath);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    stat->error = errno;
    if (stat->error == EWOULDBLOCK)
      zdm_log(LOG_LEVEL_ERROR, "zdm lock %s failed, please stop the existing zdm instance first", lockpath);
    else
      zdm_log(LOG_LEVEL_ERROR, "zdm try lock %s failed: %s", lockpath, strerror(stat->error));
    close(fd);
    free(lockpath);
    return -1;
  }
  free(lockpath);
  stat->fd = fd;
  return fd;
}

void zdm_unlock(task_stat *stat) {
  if (stat->fd == -1) return;
  if (flock(stat->fd, LOCK_UN) != 0)
    zdm_log(LOG_LEVEL_ERROR, "zdm unlock %s failed: %s", stat->args.path, strerror(errno));
  close(stat->fd);
  stat->fd = -1;
}
