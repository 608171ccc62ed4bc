// Backup files: where they go, how they are opened and sized, and the copy of one area.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "../evdriver_env.h"
#include "output.h"
#include "paths.h"
#include "repair.h"
#include "zdm/ioengine.h"

char *default_backup_path(task_stat *stat, const char *meta_type, uint64_t meta_hint) {
  std::string device(stat->args.path, strnlen(stat->args.path, 4095));
  for (char &c : device)
    if (c == '/') c = '_';

  char when[32] = "1970-01-01-08-00-00";
  time_t now = time(nullptr);
  struct tm local {};
  if (now != static_cast<time_t>(-1) && localtime_r(&now, &local)) strftime(when, sizeof when, "%Y-%m-%d-%H-%M-%S", &local);

  char *path = nullptr;
  if (asprintf(&path, "%s/zdm_%s_%s_%lu_%s.bak", ZDMFIX_BACKUP_DIR, device.c_str(), meta_type, meta_hint, when) < 0)
    return nullptr;
  return path;
}

struct zdm_backup {
  ioengine *engine = nullptr;
  std::string path;
  bool created = false;  // made by this run; then `made` tells it from a file put there since
  struct stat made {};
  int write_error = 0;  // the first failed write to the file, 0 while none failed
};

namespace {
// True when `dst` names the device being backed up (the same file, or the same block device
// under another name): writing the backup there would destroy what it is meant to save.
bool is_the_device(const char *dst, const char *device) {
  struct stat d {}, s {};
  if (stat(dst, &d) != 0 || stat(device, &s) != 0) return false;
  if (S_ISBLK(d.st_mode) && S_ISBLK(s.st_mode)) return d.st_rdev == s.st_rdev;
  return d.st_dev == s.st_dev && d.st_ino == s.st_ino;
}

// Makes `path` a new empty file, owner-readable only: never over a file that exists, never
// through a link. 0 with its status in `st`, or a negative error number (nothing left behind).
int create_new_file(const char *path, struct stat *st) {
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  int rc = fstat(fd, st) == 0 ? 0 : -errno;
  close(fd);
  if (rc < 0) unlink(path);
  return rc;
}

// Removes the file this run created, unless the path has come to name another file.
void remove_created(const zdm_backup &b) {
  struct stat now {};
  if (!b.created || lstat(b.path.c_str(), &now) != 0 || now.st_dev != b.made.st_dev || now.st_ino != b.made.st_ino)
    return;
  if (unlink(b.path.c_str()) == 0)
    zdm_log(LOG_LEVEL_INFO, "removed incomplete backup file %s", b.path.c_str());
  else
    zdm_print("remove incomplete backup file %s failed: %s", b.path.c_str(), strerror(errno));
}

// Opens the engine on the destination and sizes the file; false after printing why.
bool open_and_size(zdm_backup *b, bool overwrite, uint64_t size) {
  const char *dst = b->path.c_str();
  // A file made here is opened again without following a link or creating one anew; an older
  // file kept with "overwrite" is opened as named.
  b->engine = ioengine_init(&evdriver, "libaio", dst, O_RDWR | O_DIRECT | (b->created ? O_NOFOLLOW : 0));
  if (!b->engine) {
    const int err = errno;
    zdm_print("ioengine_init failed: %s", dst);
    zdm_report_open_failure(dst, err);
    return false;
  }
  // With "overwrite" the old contents go first, so areas this run skips read as zeros and
  // never as an older backup.
  int rc = overwrite && !b->created ? ioengine_truncate(b->engine, 0) : 0;
  if (rc >= 0) rc = ioengine_truncate(b->engine, size);
  if (rc < 0) {
    zdm_print("ioengine_truncate to %lu failed: %d", size, rc);
    return false;
  }
  return true;
}

void close_backup(zdm_backup *b, bool failed) {
  ioengine_fini(b->engine);
  if (failed) remove_created(*b);
  delete b;
}
}  // namespace

zdm_backup *zdm_prepare_backup(task_stat *stat, const char *meta_type, uint64_t meta_hint, uint64_t size) {
  char *dst = nullptr;
  if (parse_option(stat->args.option, "dst", &dst) != 1) {
    dst = default_backup_path(stat, meta_type, meta_hint);
    if (!dst) {
      zdm_log(LOG_LEVEL_ERROR, "no memory for data backup path");
      return nullptr;
    }
  }
  zdm_backup *b = new zdm_backup;
  b->path = dst;
  free(dst);
  dst = nullptr;

  const bool overwrite = parse_option(stat->args.option, "overwrite", nullptr) == 0;
  const char *path = b->path.c_str();
  struct stat st {};
  bool ok = false;
  if (!overwrite && lstat(path, &st) == 0) {
    zdm_print("Target file %s already exists, abort", path);
  } else if (is_the_device(path, stat->args.path)) {
    zdm_print("Target file %s is the device %s itself, abort", path, stat->args.path);
  } else {
    // The file is made here, at once and exclusively, so that this run knows it as its own: a
    // backup that fails removes what it made, and never a file that was there before.
    int rc = create_new_file(path, &b->made);
    b->created = rc == 0;
    if (rc == -EEXIST && !overwrite)
      zdm_print("Target file %s already exists, abort", path);
    else if (rc < 0 && rc != -EEXIST) {
      zdm_print("ioengine_init failed: %s", path);
      zdm_report_open_failure(path, -rc);
    }
    else
      ok = open_and_size(b, overwrite, size);
  }
  if (!ok) {
    close_backup(b, true);
    return nullptr;
  }
  return b;
}

int zdm_perform_backup(zdm_backup *backup, uint64_t src_off, uint64_t dst_off, uint64_t size) {
  if (backup->write_error < 0) return backup->write_error;  // the file takes nothing more
  zdm_log(LOG_LEVEL_INFO, "copy src_off:%lu, dst_off:%lu, size:%lu", src_off, dst_off, size);
  void *buf = nullptr;
  int rc = posix_memalign(&buf, zdm_layout::kBlockSize, size);
  if (rc != 0) {
    zdm_log(LOG_LEVEL_ERROR, "allocate buffer failed: %d(%s)", rc, strerror(rc));
    return -12;
  }
  rc = ioengine_co_preadn(ioengine_get_default(), buf, size, src_off);
  if (rc < 0) {
    zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", static_cast<int64_t>(src_off), rc, strerror(-rc));
  } else {
    rc = ioengine_co_pwriten(backup->engine, buf, size, dst_off);
    if (rc < 0) {
      // Not an area the device could not give: the backup itself has failed.
      zdm_log(LOG_LEVEL_ERROR, "write metadata at %ld failed: %d(%s)", static_cast<int64_t>(dst_off), rc,
              strerror(-rc));
      zdm_print("write backup file %s failed: %s", backup->path.c_str(), strerror(-rc));
      backup->write_error = rc;
    }
  }
  free(buf);
  return rc;
}

bool zdm_backup_failed(const zdm_backup *backup) { return backup->write_error < 0; }

bool zdm_backup_area_skipped(zdm_backup *backup, uint64_t src_off, uint64_t dst_off, uint64_t size) {
  return zdm_perform_backup(backup, src_off, dst_off, size) < 0 && !zdm_backup_failed(backup);
}

void zdm_finish_backup(task_stat *stat, zdm_backup *backup, int skipped) {
  const bool failed = zdm_backup_failed(backup) || stat->error != 0;
  if (zdm_backup_failed(backup) && stat->error == 0) {
    stat->error = 5;
  } else if (!failed) {
    if (skipped == 0)
      zdm_print("successfully backup to %s", backup->path.c_str());
    else
      zdm_print("backup to %s, %d area skipped", backup->path.c_str(), skipped);
  }
  close_backup(backup, failed);
}
