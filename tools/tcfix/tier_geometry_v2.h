// V2 map geometry of a device whose super block does not carry it: the
// default allocation unit, and the map count found by probing the device's
// extent records with each candidate count.
#pragma once

#include <cstdint>

#include "tier_layout.h"

// Default allocation unit in bytes for a device of block_cnt blocks of
// block_size bytes (device size computed in 64 bits).
int32_t get_def_min_alloc_size(uint32_t block_cnt, uint32_t block_size);

// 0 when every record of the 1 MiB probe window passes its V2 checksum with
// map_cnt entries; -22 when one fails or the candidate cannot fit a block;
// -5 when no window of the extent area can be read; -12 without memory.
int32_t verify_map_cnt(const tier_super_block_v2_t *sb, int32_t dev_fd, int32_t map_cnt);

// Fills sb_hot_size, sb_size_mapped_meta, sb_min_alloc_size, sb_map_cnt,
// sb_total_map_size and sb_total_extent_size of a super block read from a
// V1-form file. 0, or -22.
int32_t calc_super_block_v2(int32_t dev_fd, tier_super_block_v2_t *sb);

// Releases the probe window (tests; the run leaves it to the process end).
void tier_probe_window_release();
