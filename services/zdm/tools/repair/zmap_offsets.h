// Device offsets made from block numbers that were read from the device. A damaged record
// can hold any number; an offset that does not fit would wrap around and point somewhere
// else entirely (the superblock, say), so such a block is treated as unusable instead.
#pragma once

#include <cstdint>

#include "zdm/zdm_ondisk.h"

namespace zdm_offsets {
// Highest byte offset we hand to an engine: room is left for the "pblk" view's shift, and
// every offset stays a positive signed number (the kernel's and our log lines' view of it).
constexpr uint64_t kMaxOffset = INT64_MAX - zdm_layout::kPblkOffset;
constexpr uint64_t kMiB = uint64_t{1} << zdm_layout::kBlockShift;

// True, with *out = block × 1 MiB + within, when the whole range of `length` bytes from
// there lies below kMaxOffset.
inline bool block_range(uint64_t block, uint64_t within, uint64_t length, uint64_t *out) {
  if (block > (kMaxOffset >> zdm_layout::kBlockShift)) return false;
  uint64_t start = block << zdm_layout::kBlockShift;
  if (within > kMaxOffset - start) return false;
  start += within;
  if (length > kMaxOffset - start) return false;
  *out = start;
  return true;
}
}  // namespace zdm_offsets
