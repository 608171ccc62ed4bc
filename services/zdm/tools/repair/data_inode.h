// The one inode whose extent map the extent dump and the data backup follow, and the
// pages of that map.
#pragma once

#include <cstdint>

#include "itable.h"
#include "repair.h"

// Entries of one 8192-byte extent-map page, and pages of one 1 MiB extent-map block.
constexpr uint64_t kExtentEntriesPerPage = zdm_layout::kExtentPageSize / sizeof(blkmap_ondisk_t);  // 128
constexpr uint64_t kExtentPagesPerBlock = (uint64_t{1} << zdm_layout::kBlockShift) / zdm_layout::kExtentPageSize;

// Reads "ino", loads the superblock into `sb` and reads the inode's block into `block` (4096
// bytes, aligned), as data_read_inode_replicas chooses it. False, with the run's error value
// set (22 for a missing, invalid or out-of-range number, 117 for a superblock whose layout is
// refused, 5 otherwise), when there is none.
bool data_load_inode(task_stat *stat, task_superblock *sb, uint64_t *ino, void *block);

// Reads the inode whose replicas lie at `rep_a` and `rep_b` into `block`: replica A when it
// passes the metadata check, else B when B passes it, else A as read (B as read when A cannot
// be read at all). False, with the run's error value 5, when neither can be read.
bool data_read_inode_replicas(task_stat *stat, uint64_t rep_a, uint64_t rep_b, void *block);

// Reads page `page` of the extent-map block `map_block` into `buf` (8192 bytes, aligned).
// False, after printing the "skip" line, when it cannot be read or lies out of reach.
bool data_read_extent_page(uint64_t map_block, uint64_t page, void *buf);
