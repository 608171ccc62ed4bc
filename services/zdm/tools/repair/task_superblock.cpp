// The superblock a task works from.
#include "task_superblock.h"

#include "output.h"
#include "repair.h"

int task_superblock::try_load() {
  // Frees any earlier load first, so reloading never leaks and a failed load leaves nothing held.
  release();
  int rc = zdm_sb_load(&sb_);
  loaded_ = rc >= 0;
  return rc;
}

bool task_superblock::load(task_stat *stat, int load_error) {
  int rc = try_load();
  if (rc >= 0) return true;
  zdm_print("Load superblock failed, please repair superblock first");
  // rc is negative here, so -rc gives a positive error value.
  stat->error = load_error != 0 ? load_error : -rc;
  return false;
}

void task_superblock::release() {
  if (loaded_) zdm_sb_destroy(&sb_);
  loaded_ = false;
}
