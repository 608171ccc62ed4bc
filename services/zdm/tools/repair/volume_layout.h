// Where the superblock says each area of the volume lies, checked against itself and against
// the device before any task reads or writes an area. Every device offset made from a block
// number (the superblock's, an inode's or an extent-map entry's) is made here.
#pragma once

#include <cstdint>
#include <string>

#include "zdm/zdm_ondisk.h"

struct task_stat;

constexpr uint64_t kVolumeBlock = uint64_t{1} << zdm_layout::kBlockShift;  // 1 MiB

// Where the inode table lies. Replica A of inode n is at start + 2 * n * inode_size, replica B
// inode_size bytes later; each replica's first 4096 bytes are one inode block. `device_end` is
// the end of the device: no replica is read or written at or past it.
struct itable_geometry {
  uint64_t start;
  uint64_t inode_size;
  uint64_t count;
  uint64_t device_end;
};

// The areas of a volume whose superblock passed the layout check, in device bytes.
struct volume_layout {
  uint64_t device_end;  // bytes the default engine reaches
  itable_geometry itable;
  uint64_t bitmap_start;
  uint64_t bitmap_pages;  // 256 pages of 4096 bytes per block
};

// Checks the superblock's layout against a device of `device_end` bytes: the inode size is a
// whole number of 4096-byte blocks; every sum and product fits in 64 bits; the superblock
// replicas (block 0), the inode table, the bitmap area and the data area (s_first_data_block
// to s_blocks_count) do not overlap, those that are not empty ending inside the device; the
// volume (s_blocks_count blocks) is no longer than the device. False with the broken rule in
// `why` (one line, without the common prefix).
bool volume_layout_of(const zdm_sb_ondisk_t &sb, uint64_t device_end, volume_layout *layout, std::string *why);

// The bytes the run's default engine reaches on its device: the size of the file or block
// device, less the "pblk" view's offset for that engine. Measured once per run; on failure
// prints why, sets the run's error value 5 and returns false.
bool volume_device_end(task_stat *stat, uint64_t *device_end);
// What the run measured, for code that has no run record at hand; 0 (nothing in reach) before
// the first measurement.
uint64_t volume_measured_end();

// The run's device as measured: its path, the size of the whole path in bytes, and the device
// byte that the default engine's offset 0 stands for (the "pblk" view's start, else 0).
struct measured_device_size {
  const char *path;
  uint64_t bytes;
  uint64_t view_start;
};
// False before the first measurement.
bool volume_measured_device(measured_device_size *size);

// A superblock block whose head passes its check but whose layout the area targets would refuse:
// bad like any other status but a good one, past the statuses of a head check.
constexpr int ZDM_SUPER_ERROR_LAYOUT = 5;

// The one check of a superblock block, whether read from a replica or about to be written over
// one: its head (magic, length, checksum, logged with `offset` as zdm_check_meta_block does),
// then the layout it gives against a device of `device_end` bytes (volume_layout_of). A status
// of zdm_check_meta_block, or ZDM_SUPER_ERROR_LAYOUT with the broken rule in `why`.
int zdm_check_super_block(const void *block, int64_t offset, uint64_t device_end, std::string *why);
// Its second half alone, for a block whose head has just passed zdm_check_meta_block.
int zdm_check_super_layout(const void *block, int64_t offset, uint64_t device_end, std::string *why);
// The name of such a status: err_str's, or "ERROR_LAYOUT".
const char *zdm_super_status_name(int status);

// The check every task makes on a loaded superblock before it touches an area: on a refusal
// prints "Invalid superblock layout: <rule>, please repair superblock first (-t super -a
// repair)" and sets the run's error value to 117 (EUCLEAN).
bool volume_layout_check(task_stat *stat, const zdm_sb_ondisk_t &sb, volume_layout *layout);

// True, with *offset = block × 1 MiB + within, when `length` bytes from there lie inside the
// first `device_end` bytes: a block number read from a damaged record can hold anything, and an
// offset out of reach (or wrapped around) is never handed to an engine.
bool volume_block_range(uint64_t device_end, uint64_t block, uint64_t within, uint64_t length, uint64_t *offset);

// Device offsets of the two replicas of inode `ino`. Out-values are the 64-bit wrapped sums;
// false when the inode's slot (both replicas) does not lie inside the device (an inode number
// far past the table, which the scan takes as given).
bool itable_replica_offsets(const itable_geometry &geo, uint64_t ino, uint64_t *rep_a, uint64_t *rep_b);
