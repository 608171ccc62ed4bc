// The inode table: where it lies according to a superblock, and the pieces of its tasks
// that do no I/O (so the tests can call them directly).
#pragma once

#include <cstdint>
#include <cstdio>

#include "zdm/zdm_ondisk.h"
#include "zdm/zdm_sb.h"

// Where the inode table lies. Replica A of inode n is at start + 2 * n * inode_size,
// replica B inode_size bytes later; each replica's first 4096 bytes are one inode block.
struct itable_geometry {
  uint64_t start;
  uint64_t inode_size;
  uint64_t count;
};

// Highest device offset the table may reach. Far beyond any real volume, and low enough that
// no offset, or offset plus the "pblk" shift, can wrap or turn negative.
constexpr uint64_t kItableAddressLimit = 1ull << 62;

// Reads the table's place from a superblock. False when the numbers, which come from the
// device, describe a table that cannot be worked on: inodes smaller than one block or not a
// whole number of blocks (the replicas would overlap, or not be aligned for direct I/O), no
// inodes, or a table whose size or end does not fit below kItableAddressLimit.
bool itable_geometry_of(const zdm_sb_ondisk_t &sb, itable_geometry *geo);

// Device offsets of the two replicas of inode `ino`. Out-values are the 64-bit wrapped sums;
// the result is false when the replicas do not lie below kItableAddressLimit (an inode number
// far past the table, which the scan takes as given).
bool itable_replica_offsets(const itable_geometry &geo, uint64_t ino, uint64_t *rep_a, uint64_t *rep_b);

// The reset's confirmation: the first three characters are "yes" in any letter case.
bool itable_reset_confirmed(const char *answer);

// Reads the operator's answer: one line from `in`, of which at most 7 characters (the line end
// included) are kept in `answer`; the rest of the line is read and dropped, so that what was
// typed for one question never answers the next. End of input gives an empty answer.
void itable_read_answer(FILE *in, char answer[8]);

struct task_stat;

// The superblock that an inode table task works from; released when the task ends.
class itable_superblock {
 public:
  itable_superblock() = default;
  itable_superblock(const itable_superblock &) = delete;
  itable_superblock &operator=(const itable_superblock &) = delete;
  ~itable_superblock();

  // Loads it through the default engine. On failure prints the load message and sets the
  // run's error value to `load_error`, or to the library's error number when that is 0.
  bool load(task_stat *stat, int load_error);
  const zdm_sb_ondisk_t &disk() const { return sb_.zdm_disk_sb; }

 private:
  zdm_sb_info sb_{};
  bool loaded_ = false;
};

// Reads the table's place from `sb`; when it is unusable prints why and sets the run's error
// value to `error`.
bool itable_check_geometry(task_stat *stat, const zdm_sb_ondisk_t &sb, itable_geometry *geo, int error);

// Reads "ino" for a task on one inode; when it is missing (with a hint to give it) or invalid,
// sets the error value 22 and returns false.
bool itable_required_ino(task_stat *stat, uint64_t *ino);
