// Backup files: where they go, how they are opened and sized, and the copy of one area.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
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
  std::string path;       // the destination, as every message shows it
  std::string made_path;  // the file this run made: the destination, or a new file beside it
  struct stat made {};    // tells that file from one put at its name since
  int fd = -1;            // that file, open since it was made: it is synced through this
  bool replacing = false;  // made beside an older destination, to be renamed over it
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

// Takes `fd`, just made at `path`, as this run's file. 0, or a negative error number (the
// file removed again).
int adopt(zdm_backup *b, int fd, const std::string &path) {
  if (fstat(fd, &b->made) != 0) {
    const int err = -errno;
    unlink(path.c_str());
    close(fd);
    return err;
  }
  b->fd = fd;
  b->made_path = path;
  return 0;
}

// Makes the destination a new empty file, owner-readable only: never over a file that exists,
// never through a link. 0, or a negative error number (-EEXIST when something is there).
int create_in_place(zdm_backup *b) {
  int fd = open(b->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  return adopt(b, fd, b->path);
}

// Makes a new empty file beside the destination, named after it ("<dst>.XXXXXX", the name
// shortened to fit), owner-readable only and exclusively, so never through a link.
int create_beside(zdm_backup *b) {
  const size_t base = b->path.rfind('/') + 1;  // 0 without a folder
  std::string name = b->path.substr(base);
  const size_t room = NAME_MAX - strlen(".XXXXXX");
  if (name.size() > room) name.resize(room);
  std::string tmpl = b->path.substr(0, base) + name + ".XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return -errno;
  b->replacing = true;
  return adopt(b, fd, tmpl);
}

// Whether the file this run made is still the one at its name.
bool still_made(const zdm_backup &b) {
  struct stat now {};
  return !b.made_path.empty() && lstat(b.made_path.c_str(), &now) == 0 && now.st_dev == b.made.st_dev &&
         now.st_ino == b.made.st_ino;
}

// Removes the file this run made, unless its name has come to name another file. An older
// destination is never touched: only the new file beside it goes.
void remove_made(const zdm_backup &b) {
  if (!still_made(b)) return;
  const char *what = b.replacing ? "new copy of backup file" : "backup file";
  if (unlink(b.made_path.c_str()) == 0)
    zdm_log(LOG_LEVEL_INFO, "removed incomplete %s %s", what, b.path.c_str());
  else
    zdm_print("remove incomplete %s %s failed: %s", what, b.path.c_str(), strerror(errno));
}

// Opens the engine on the file made for the backup and sizes it; false after printing why.
bool open_and_size(zdm_backup *b, uint64_t size) {
  const char *dst = b->path.c_str();
  // Opened again by the name it was just made under, never through a link.
  b->engine = ioengine_init(&evdriver, "libaio", b->made_path.c_str(), O_RDWR | O_DIRECT | O_NOFOLLOW);
  if (!b->engine) {
    const int err = errno;
    zdm_print("ioengine_init failed: %s", dst);
    zdm_report_open_failure(dst, err);
    return false;
  }
  int rc = ioengine_truncate(b->engine, size);
  if (rc < 0) {
    zdm_print("ioengine_truncate to %lu failed: %d", size, rc);
    return false;
  }
  return true;
}

// An existing destination that is neither a file nor a link (a folder, a FIFO, a device) is
// refused with the lines it always got: the engine opens nothing but files and block devices,
// and a block device cannot be sized (EINVAL), so that is not tried. Nothing is written to it,
// nothing is made beside it.
bool refuse_other_kind(const char *dst, uint64_t size) {
  ioengine *engine = ioengine_init(&evdriver, "libaio", dst, O_RDWR | O_DIRECT | O_NOFOLLOW);
  if (!engine) {
    const int err = errno;
    zdm_print("ioengine_init failed: %s", dst);
    zdm_report_open_failure(dst, err);
    return false;
  }
  ioengine_fini(engine);
  zdm_print("ioengine_truncate to %lu failed: %d", size, -EINVAL);
  return false;
}

// Makes the file the copy goes into: a new file at the destination; with "overwrite" and an
// older destination, a new file beside it, which takes the older one's place only when
// complete (zdm_finish_backup), so that a backup that fails leaves the older one as it was.
// Either way the file starts empty: areas this run skips read as zeros, never as an older
// backup.
bool make_backup_file(zdm_backup *b, bool overwrite, uint64_t size) {
  const char *dst = b->path.c_str();
  int rc = create_in_place(b);
  if (rc == -EEXIST && overwrite) {
    struct stat st {};
    if (lstat(dst, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return refuse_other_kind(dst, size);
    rc = create_beside(b);  // a link is replaced by the rename, never written through
  }
  if (rc == -EEXIST && !overwrite) {
    zdm_print("Target file %s already exists, abort", dst);
    return false;
  }
  if (rc < 0) {
    zdm_print("ioengine_init failed: %s", dst);
    zdm_report_open_failure(dst, -rc);
    return false;
  }
  return open_and_size(b, size);
}

// The folder that holds `path`, for syncing its entries.
std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Puts the complete backup on stable storage and, when it was made beside an older one, in
// that one's place. False after printing why; the older file is then still there, unless only
// the sync of the folder failed after the rename, when the new one has taken its place.
bool commit(zdm_backup *b) {
  const char *dst = b->path.c_str();
  if (fsync(b->fd) != 0) {
    zdm_print("sync backup file %s failed: %s", dst, strerror(errno));
    return false;
  }
  if (b->replacing) {
    // A name that has come to hold another file is not renamed blind.
    const int rc = !still_made(*b) ? -ENOENT : rename(b->made_path.c_str(), dst) == 0 ? 0 : -errno;
    if (rc < 0) {
      zdm_print("replace backup file %s failed: %s", dst, strerror(-rc));
      return false;
    }
    b->made_path.clear();  // it is the destination now: nothing of it is removed any more
  }
  // The folder holds the new name; a file system that cannot sync folders (EINVAL) keeps its
  // entries without being asked.
  int dir = open(folder_of(b->path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int rc = dir < 0 || (fsync(dir) != 0 && errno != EINVAL) ? -errno : 0;
  if (dir >= 0) close(dir);
  if (rc < 0) {
    zdm_print("sync folder of backup file %s failed: %s", dst, strerror(-rc));
    return false;
  }
  return true;
}

void close_backup(zdm_backup *b, bool failed) {
  if (b->engine) ioengine_fini(b->engine);
  if (failed) remove_made(*b);
  if (b->fd >= 0) close(b->fd);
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
  if (!overwrite && lstat(path, &st) == 0)
    zdm_print("Target file %s already exists, abort", path);
  else if (is_the_device(path, stat->args.path))
    zdm_print("Target file %s is the device %s itself, abort", path, stat->args.path);
  else
    ok = make_backup_file(b, overwrite, size);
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
  bool failed = zdm_backup_failed(backup) || stat->error != 0;
  if (zdm_backup_failed(backup) && stat->error == 0) stat->error = 5;
  // Every write has completed (each one was waited for): the engine is done with the file.
  ioengine_fini(backup->engine);
  backup->engine = nullptr;
  if (!failed && !commit(backup)) {
    stat->error = 5;
    failed = true;
  }
  if (!failed) {
    if (skipped == 0)
      zdm_print("successfully backup to %s", backup->path.c_str());
    else
      zdm_print("backup to %s, %d area skipped", backup->path.c_str(), skipped);
  }
  close_backup(backup, failed);
}
