// xxHash values, bitmap range tests and the time text of the platform layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "zdm/bitmap.h"
#include "zdm/hash.h"
#include "zdm/time_text.h"

namespace {
// One input with its expected 64-bit and 32-bit hashes; the empty string checks a length of 0.
struct HashCase {
  std::string data;
  uint64_t xxh64;
  uint32_t xxh32;
};

// Published XXH64/XXH32 values with seed 0.
const HashCase kHashCases[] = {
    {"", 0xef46db3751d8e999ull, 0x02cc5d05u},
    {"a", 0xd24ec4f1a98c6e5bull, 0x550d7456u},
    {"abc", 0x44bc2cf5ad770999ull, 0x32d153ffu},
    {"Nobody inspects the spammish repetition", 0xfbcea83c8a378bf1ull, 0xe2293b2fu},
};

TEST(XxHash, KnownValuesWithSeedZero) {
  for (const HashCase &c : kHashCases) {
    EXPECT_EQ(xxhash_64(c.data.data(), c.data.size()), c.xxh64) << c.data;
    EXPECT_EQ(xxhash_32(c.data.data(), c.data.size()), c.xxh32) << c.data;
  }
}

// A bit range, and what the all-set test and the all-clear test must each answer for it.
struct BitCase {
  uint64_t start;
  uint64_t count;
  bool all_set;
  bool all_clear;
};

// Bits are counted from the least significant bit of each byte, so 0x02 in byte 2 is bit 17. {7,
// 2} spans the clear bit 7 and the set bit 8, so both tests answer no. A count of 0 makes both
// answer yes, and {18, 238} ends on bit 255, the last one.
TEST(Bitmap, RangesOverALeastSignificantFirstLayout) {
  // Bits 8..15 set (byte 1 = 0xff), bit 17 set (byte 2 = 0x02), the rest of 256 clear.
  uint8_t map[32] = {};
  map[1] = 0xff;
  map[2] = 0x02;
  const BitCase cases[] = {
      {8, 8, true, false},    {0, 8, false, true},    {7, 2, false, false}, {17, 1, true, false},
      {16, 1, false, true},   {18, 238, false, true}, {0, 256, false, false}, {10, 0, true, true},
  };
  for (const BitCase &c : cases) {
    EXPECT_EQ(bmap_is_bits_set(map, c.start, c.count), c.all_set) << c.start << "+" << c.count;
    EXPECT_EQ(bmap_is_bits_clr(map, c.start, c.count), c.all_clear) << c.start << "+" << c.count;
  }
  // A full map and an empty 256-bit map check that the last byte is counted.
  uint8_t full[32];
  memset(full, 0xff, sizeof full);
  EXPECT_TRUE(bmap_is_bits_set(full, 0, 256));
  uint8_t empty[32] = {};
  EXPECT_TRUE(bmap_is_bits_clr(empty, 0, 256));
}

TEST(TimeText, LocalTimeWithNanosecondsThatReadBack) {
  // The text is local time, so TZ is pinned and tzset applied before each group of checks; UTC is
  // restored at the end for later tests.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_STREQ(time2str_nsec(1700000000, 123456789), "2023-11-14 22:13:20.123456789");
  // Always nine digits, so "…20.5" can never be mistaken for half a second.
  EXPECT_STREQ(time2str_nsec(1700000000, 5), "2023-11-14 22:13:20.000000005");
  EXPECT_STREQ(time2str_nsec(1700000000, 50000000), "2023-11-14 22:13:20.050000000");
  EXPECT_STREQ(time2str_nsec(0, 0), "1970-01-01 00:00:00.000000000");
  // Shanghai is 8 hours ahead of UTC, so epoch 0 reads 08:00, and the nanoseconds are not changed
  // by the zone.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_STREQ(time2str_nsec(0, 999999999), "1970-01-01 08:00:00.999999999");
  setenv("TZ", "UTC", 1);
  tzset();
}

// Both texts are compared after the second call, so the first one must survive that call rather
// than be overwritten in one shared buffer.
TEST(TimeText, TwoTextsInOnePrintStayApart) {
  const char *a = time2str_nsec(0, 1);
  const char *b = time2str_nsec(60, 2);
  EXPECT_STRNE(a, b);
}
}  // namespace
