// How much of one transfer lies on the device. A block number read from a damaged record can
// point anywhere: each transfer made from one is bounded on its own, a page or a piece at a
// time, so that what lies on the device is still read and only what lies past its end is lost.
#pragma once

#include <cstdint>

#include "volume_layout.h"

// Of the `length` bytes at block × 1 MiB + `within`, the bytes that lie inside the first
// `device_end` bytes, as a whole number of `unit`s from the start (all `length` when they fit);
// *offset is the start then. 0 when the start lies at or past the end, or out of 64-bit range.
inline uint64_t device_reach(uint64_t device_end, uint64_t block, uint64_t within, uint64_t length, uint64_t unit,
                             uint64_t *offset) {
  uint64_t start = 0;
  if (!volume_block_range(device_end, block, within, 0, &start)) return 0;
  *offset = start;
  const uint64_t room = device_end - start;
  return room >= length ? length : room - room % unit;
}
