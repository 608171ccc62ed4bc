// One bit of an extent-map entry's bitmap: bit i is bit i mod 8 of byte i / 8, least
// significant bit first.
#include <gtest/gtest.h>

#include "repair.h"

namespace {
TEST(ExtentBitmap, BitNumbering) {
  uint8_t map[32] = {};
  map[0] = 0x81;   // bits 0 and 7
  map[1] = 0x02;   // bit 9
  map[31] = 0x80;  // bit 255
  const struct {
    uint32_t bit;
    bool set;
  } cases[] = {{0, true}, {1, false}, {7, true}, {8, false}, {9, true}, {254, false}, {255, true}};
  for (const auto &c : cases) EXPECT_EQ(bmap_is_bit_set(map, c.bit), c.set) << c.bit;
}
}  // namespace
