#include "zdm/hash.h"

#include <xxhash.h>

// One seed for every checksum the file system stores.
static constexpr unsigned kSeed = 0;

uint64_t xxhash_64(const void *data, size_t len) { return XXH64(data, len, kSeed); }

uint32_t xxhash_32(const void *data, size_t len) { return XXH32(data, len, kSeed); }
