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
#include "loop_chain.h"
#include "new_file.h"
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
  zdm_new_file file;       // its name is the destination, as every message shows it
  bool overwrite = false;  // the backup may take the place of a file already there
  int write_error = 0;     // the first failed write to the file, 0 while none failed
};

namespace {
// Whether what stands at the destination (`there`) is the device being backed up: the same
// file, the same block device under another name, or what lies under it when it is a loop
// device (the image file, and the loop devices on the way down to it). Writing the backup there
// would destroy what it is meant to save.
zdm_under is_the_device(const struct stat &there, const char *device) {
  struct stat s {};
  if (there.st_mode == 0 || stat(device, &s) != 0) return zdm_under::NO;
  if (S_ISBLK(there.st_mode) && S_ISBLK(s.st_mode) && there.st_rdev == s.st_rdev) return zdm_under::YES;
  if (there.st_dev == s.st_dev && there.st_ino == s.st_ino) return zdm_under::YES;
  if (!S_ISBLK(s.st_mode) || !(S_ISREG(there.st_mode) || S_ISBLK(there.st_mode))) return zdm_under::NO;
  return zdm_lies_under(there, device);
}

// The lines of a destination that could not be opened (err: a positive error number); false.
bool open_failed(const char *dst, int err) {
  zdm_print("ioengine_init failed: %s", dst);
  zdm_report_open_failure(dst, err);
  return false;
}

// An engine on `leaf` in the folder the backup lands in, never through a link; null with errno.
ioengine *open_in_folder(const zdm_backup &b, const std::string &leaf) {
  return ioengine_initat(&evdriver, "libaio", b.file.dir, leaf.c_str(), O_RDWR | O_DIRECT | O_NOFOLLOW);
}

// Opens the engine on the file made for the backup and sizes it; false after printing why.
bool open_and_size(zdm_backup *b, uint64_t size) {
  const char *dst = b->file.name.c_str();
  b->engine = open_in_folder(*b, b->file.part);
  if (!b->engine) return open_failed(dst, errno);
  int rc = ioengine_truncate(b->engine, size);
  if (rc < 0) {
    zdm_print("ioengine_truncate to %lu failed: %d", size, rc);
    return false;
  }
  return true;
}

// With "overwrite", a destination that is not a file (a folder, a FIFO, a device), named or led
// to by a link, is refused with the lines it always got: the engine opens nothing but files and
// block devices, and a block device cannot be sized (EINVAL), so that is not tried. Nothing is
// written to it, nothing is made beside it.
bool refuse_other_kind(const zdm_backup &b, uint64_t size) {
  const char *dst = b.file.name.c_str();
  ioengine *engine = open_in_folder(b, b.file.leaf);
  if (!engine) return open_failed(dst, errno);
  ioengine_fini(engine);
  zdm_print("ioengine_truncate to %lu failed: %d", size, -EINVAL);
  return false;
}

// Makes the file the copy goes into, beside the destination (or beside the file a link there
// leads to): it takes that place only when complete (zdm_finish_backup), so that a backup that
// fails or is cut short never stands at the name, and an older one stays as it was. The file
// starts empty: areas this run skips read as zeros, never as an older backup.
bool make_backup_file(zdm_backup *b, const char *device, uint64_t size) {
  const char *dst = b->file.name.c_str();
  struct stat st {};
  zdm_new_file_refusal why;
  const bool placed = zdm_new_file_place(&b->file, &st, &why);
  if (!placed && why.kind != zdm_new_file_refusal::NO_FOLDER) {
    switch (why.kind) {
      case zdm_new_file_refusal::LINK_NOWHERE:
        zdm_print("Target file %s is a link to %s, which cannot be followed: %s, abort", dst, why.link.c_str(),
                  strerror(why.err));
        return false;
      case zdm_new_file_refusal::FOREIGN_LINK:
        zdm_print("Target file %s goes through the link %s in a shared folder, owned by neither this user nor "
                  "the folder's owner, abort",
                  dst, why.link.c_str());
        return false;
      default:
        return open_failed(dst, why.err);
    }
  }
  const bool there = st.st_mode != 0;
  if (there && !b->overwrite) {
    zdm_print("Target file %s already exists, abort", dst);
    return false;
  }
  switch (is_the_device(st, device)) {
    case zdm_under::YES:
      zdm_print("Target file %s is the device %s itself, abort", dst, device);
      return false;
    case zdm_under::UNKNOWN:
      zdm_print("Target file %s may lie under the device %s, whose loop devices cannot be followed down, abort", dst,
                device);
      return false;
    case zdm_under::NO:
      break;
  }
  if (!placed) {
    zdm_print("Target file %s is a link of /proc to a file whose folder cannot be reached, abort", dst);
    return false;
  }
  if (there && !S_ISREG(st.st_mode)) return refuse_other_kind(*b, size);
  const int rc = zdm_new_file_create(&b->file);
  if (rc < 0) return open_failed(dst, -rc);
  return open_and_size(b, size);
}

// Puts the complete backup on stable storage and at its place. False after printing why; the
// older file is then still there, unless only the sync of the folder failed after the rename,
// when the new one has taken its place.
bool commit(zdm_backup *b) {
  const char *dst = b->file.name.c_str();
  int rc = zdm_new_file_sync(&b->file);
  if (rc < 0) {
    zdm_print("sync backup file %s failed: %s", dst, strerror(-rc));
    return false;
  }
  rc = zdm_new_file_rename(&b->file, b->overwrite);
  if (rc == -EEXIST && !b->overwrite) {
    zdm_print("Target file %s already exists, abort", dst);  // made there while this run copied
    return false;
  }
  if (rc == -ESTALE) {  // its folder moved away or unmounted while this run copied
    zdm_print("The folder of target file %s changed during the backup, abort", dst);
    return false;
  }
  if (rc < 0) {
    zdm_print("%s backup file %s failed: %s", b->overwrite ? "replace" : "rename", dst, strerror(-rc));
    return false;
  }
  rc = zdm_new_file_sync_folder(b->file);
  if (rc < 0) {
    zdm_print("sync folder of backup file %s failed: %s", dst, strerror(-rc));
    return false;
  }
  return true;
}

void close_backup(zdm_backup *b) {
  if (b->engine) ioengine_fini(b->engine);
  const std::string part = zdm_new_file_part_path(b->file);
  const int rc = zdm_new_file_discard(&b->file);
  if (rc > 0)
    zdm_log(LOG_LEVEL_INFO, "removed incomplete backup file %s", part.c_str());
  else if (rc < 0)
    zdm_print("remove incomplete backup file %s failed: %s", part.c_str(), strerror(-rc));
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
  b->file.name = dst;
  free(dst);
  b->overwrite = parse_option(stat->args.option, "overwrite", nullptr) == 0;
  if (!make_backup_file(b, stat->args.path, size)) {
    close_backup(b);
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
      zdm_print("write backup file %s failed: %s", backup->file.name.c_str(), strerror(-rc));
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
      zdm_print("successfully backup to %s", backup->file.name.c_str());
    else
      zdm_print("backup to %s, %d area skipped", backup->file.name.c_str(), skipped);
  }
  close_backup(backup);
}
