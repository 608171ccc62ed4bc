/*
 * Tests whether every bit in a range of a bitmap has one value, bit i being bit i%8 of byte i/8;
 * an empty range counts as true.
 */
#include "zdm/bitmap.h"

static bool all_bits_equal(const void *bitmap, uint64_t start, uint64_t count, bool value) {
  const uint8_t *bytes = static_cast<const uint8_t *>(bitmap);
  for (uint64_t i = start; i < start + count; ++i) {
    bool bit = (bytes[i / 8] >> (i % 8)) & 1u;
    if (bit != value) return false;
  }
  return true;
}

bool bmap_is_bits_set(const void *bitmap, uint64_t start, uint64_t count) {
  return all_bits_equal(bitmap, start, count, true);
}

bool bmap_is_bits_clr(const void *bitmap, uint64_t start, uint64_t count) {
  return all_bits_equal(bitmap, start, count, false);
}
