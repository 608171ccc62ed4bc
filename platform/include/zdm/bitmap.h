// Range tests on bitmaps where bit i is bit (i mod 8) of byte (i / 8).
#pragma once

#include <cstdint>

bool bmap_is_bits_set(const void *bitmap, uint64_t start, uint64_t count);
bool bmap_is_bits_clr(const void *bitmap, uint64_t start, uint64_t count);
