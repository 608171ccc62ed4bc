// The one inode whose extent map the extent dump and the data backup follow, and the
// pages of that map.
#pragma once

#include <cstdint>

#include "itable.h"
#include "repair.h"

// Entries of one 8192-byte extent-map page, and pages of one 1 MiB extent-map block.
constexpr uint64_t kExtentEntriesPerPage = zdm_layout::kExtentPageSize / sizeof(blkmap_ondisk_t);  // 128
constexpr uint64_t kExtentPagesPerBlock = (uint64_t{1} << zdm_layout::kBlockShift) / zdm_layout::kExtentPageSize;

// Reads "ino", loads the superblock into `sb` and reads the inode's block (replica A, or B
// when A cannot be read) into `block` (4096 bytes, aligned). False, with the run's error value
// set (22 for a missing, invalid or out-of-range number, 5 otherwise), when there is none.
bool data_load_inode(task_stat *stat, itable_superblock *sb, uint64_t *ino, void *block);

// Reads page `page` of the extent-map block `map_block` into `buf` (8192 bytes, aligned).
// False, after printing the "skip" line, when it cannot be read or lies out of reach.
bool data_read_extent_page(uint64_t map_block, uint64_t page, void *buf);
