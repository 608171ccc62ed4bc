// Checksums of the file system's metadata: XXH64 and XXH32 with seed 0.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t xxhash_64(const void *data, size_t len);
uint32_t xxhash_32(const void *data, size_t len);
