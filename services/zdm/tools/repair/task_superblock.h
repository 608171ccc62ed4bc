// The superblock a task works from: loaded through the default engine and released by its
// owner on every path.
#pragma once

#include "zdm/zdm_sb.h"

struct task_stat;

class task_superblock {
 public:
  task_superblock() = default;
  task_superblock(const task_superblock &) = delete;
  task_superblock &operator=(const task_superblock &) = delete;
  ~task_superblock() { release(); }

  // Loads it (again, after a release); the library's negative error number on failure.
  int try_load();
  // Loads it; on failure prints the load message and sets the run's error value to
  // `load_error`, or to the library's error number when that is 0.
  bool load(task_stat *stat, int load_error);
  void release();

  const zdm_sb_ondisk_t &disk() const { return sb_.zdm_disk_sb; }
  zdm_sb_t *get() { return &sb_; }

 private:
  zdm_sb_info sb_{};
  bool loaded_ = false;
};
