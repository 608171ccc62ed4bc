// Backup files: where they go, how they are opened and sized, and the copy of one area.
#include <fcntl.h>
#include <sys/stat.h>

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

// True when `dst` names the device being backed up (the same file, or the same block device
// under another name): writing the backup there would destroy what it is meant to save.
static bool is_the_device(const char *dst, const char *device) {
  struct stat d {}, s {};
  if (stat(dst, &d) != 0 || stat(device, &s) != 0) return false;
  if (S_ISBLK(d.st_mode) && S_ISBLK(s.st_mode)) return d.st_rdev == s.st_rdev;
  return d.st_dev == s.st_dev && d.st_ino == s.st_ino;
}

ioengine *zdm_prepare_backup(task_stat *stat, const char *meta_type, uint64_t meta_hint, uint64_t size) {
  char *dst = nullptr;
  if (parse_option(stat->args.option, "dst", &dst) != 1) {
    dst = default_backup_path(stat, meta_type, meta_hint);
    if (!dst) {
      zdm_log(LOG_LEVEL_ERROR, "no memory for data backup path");
      return nullptr;
    }
  }

  bool overwrite = parse_option(stat->args.option, "overwrite", nullptr) == 0;
  ioengine *engine = nullptr;
  struct stat st {};
  if (!overwrite && lstat(dst, &st) == 0) {
    zdm_print("Target file %s already exists, abort", dst);
  } else if (is_the_device(dst, stat->args.path)) {
    zdm_print("Target file %s is the device %s itself, abort", dst, stat->args.path);
  } else {
    // Without "overwrite" the file is created here and now or not at all: no window between
    // the check above and the open, and no link followed. With it, the old contents go first
    // (below), so areas this run skips read as zeros and never as an older backup.
    int oflag = O_RDWR | O_CREAT | O_DIRECT | (overwrite ? 0 : O_EXCL | O_NOFOLLOW);
    engine = ioengine_init(&evdriver, "libaio", dst, oflag);
    if (!engine) {
      if (errno == EEXIST)
        zdm_print("Target file %s already exists, abort", dst);
      else
        zdm_print("ioengine_init failed: %s", dst);
    } else {
      int rc = overwrite ? ioengine_truncate(engine, 0) : 0;
      if (rc >= 0) rc = ioengine_truncate(engine, size);
      if (rc < 0) {
        zdm_print("ioengine_truncate to %lu failed: %d", size, rc);
        ioengine_fini(engine);
        engine = nullptr;
      }
    }
  }
  free(dst);
  return engine;
}

int zdm_perform_backup(ioengine *engine, uint64_t src_off, uint64_t dst_off, uint64_t size) {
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
    rc = ioengine_co_pwriten(engine, buf, size, dst_off);
    if (rc < 0)
      zdm_log(LOG_LEVEL_ERROR, "write metadata at %ld failed: %d(%s)", static_cast<int64_t>(dst_off), rc,
              strerror(-rc));
  }
  free(buf);
  return rc;
}

void zdm_finish_backup(ioengine *engine) { ioengine_fini(engine); }
