// The whole-metadata target: one scan over the superblock, the block bitmap, both replicas
// of every inode and the extent maps of every inode in use, and one repair of all of them.
#pragma once

#include <cstdint>

#include "itable.h"
#include "repair.h"

// Called by the inode walk for every inode in use, with the inode's chosen block (4096 bytes).
typedef void (*zdm_inode_handler_fn)(const void *inode_block, void *opaque);
// Checks one 8192-byte extent-map page of `inode_block`; `opaque` is the inode's logical
// block counter, standing at the page's first entry. Returns the number of bad entries.
typedef int (*zdm_verify_extent_page_fn)(const void *inode_block, const void *page, uint64_t page_offset,
                                         void *opaque);

// Status of an inode block already in memory: ERROR_IO when its read (`read_result`) failed,
// otherwise the checks of a metadata head, with the same log lines.
int zdm_verify_inode(const void *block, int64_t offset, int read_result, const char magic[8]);

// Walks the whole inode table of `sb` in 1 MiB reads, checks both replicas of every inode and
// calls `handler` (when given) for every inode in use. Sets the run's error value.
void zdm_scan_inode(const zdm_sb_ondisk_t *sb, task_stat *stat, zdm_inode_handler_fn handler, void *opaque);

// Checks the checksum of every entry of the extent maps of one inode; `opaque` is the run record.
void zdm_scan_inode_extent(const void *inode_block, void *opaque);

// Checks the 128 entries of one extent-map page; `opaque` points to the logical block number
// of the page's first entry (uint64_t). Prints one line per bad entry, returns their number.
int zdm_verify_v1_extent_page(const void *inode_block, const void *page, uint64_t page_offset, void *opaque);

// The name of an inode state as the scan prints it ("UNKNOWN" past the known ones).
const char *zdm_inode_state_name(uint64_t state);

// How the walk reads the table: `per_read` inodes (both replicas) in one request of up to
// 1 MiB, or 0 when an inode pair does not divide 1 MiB and every replica is read on its own.
struct metadata_walk {
  itable_geometry geo;
  uint64_t per_read;
};
metadata_walk metadata_walk_of(const itable_geometry &geo);

// Records damage found by the scan: a verdict (0, 1 or 2) becomes 1; an error value of a
// failure (no memory, an unusable superblock) stays, since the scan was not complete.
void metadata_mark_damaged(task_stat *stat);
