// The volume's layout from superblock numbers (which come from the device and may be anything)
// against the size of the device, and the offsets made from block numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "volume_layout.h"

namespace {
// Blocks are 1 MiB: block 1 starts at kMiB in the layouts below.
constexpr uint64_t kMiB = uint64_t{1} << 20;

// The fixtures' volume: 128 inodes of 4096 bytes in block 1, a one-block bitmap in block 2,
// data from block 3 to the end of an 8-block volume.
zdm_sb_ondisk_t volume() {
  // 128 inodes x 2 replicas x 4096 bytes is exactly 1 MiB, so the table fills block 1 alone.
  zdm_sb_ondisk_t sb{};
  sb.s_inode_size = 4096;
  sb.s_inode_per_group = 128;
  sb.s_inode_active_group = 1;
  sb.s_first_inode_block = 1;
  sb.s_first_bitmap_block = 2;
  sb.s_bitmap_blocks = 1;
  sb.s_first_data_block = 3;
  sb.s_blocks_count = 8;
  return sb;
}

// A name for failure messages, a change made to the base superblock, and the device size in bytes.
struct Edit {
  const char *what;
  void (*edit)(zdm_sb_ondisk_t &);
  uint64_t device;
};

// The inode count is s_inode_active_group x s_inode_per_group, and bitmap_start is
// s_first_bitmap_block in bytes. One 1 MiB bitmap block gives 256 pages of 4096 bytes. device_end
// is the device size as given, not rounded to blocks, so 8 MiB + 100 stays as it is.
TEST(VolumeLayout, UsableLayouts) {
  struct {
    Edit e;
    uint64_t itable_start, count, bitmap_start, pages;
  } cases[] = {
      {{"the fixtures' volume", [](zdm_sb_ondisk_t &) {}, 8 * kMiB}, kMiB, 128, 2 * kMiB, 256},
      {{"a device a little longer", [](zdm_sb_ondisk_t &) {}, 8 * kMiB + 100}, kMiB, 128, 2 * kMiB, 256},
      {{"no inode group in use", [](zdm_sb_ondisk_t &sb) { sb.s_inode_active_group = 0; }, 8 * kMiB},
       kMiB, 0, 2 * kMiB, 256},
      {{"an empty table may start anywhere",
        [](zdm_sb_ondisk_t &sb) {
          // With no inodes per group the table is empty, and block 0, the superblock's block, is
          // accepted for it.
          sb.s_inode_per_group = 0;
          sb.s_first_inode_block = 0;
        },
        8 * kMiB},
       0, 0, 2 * kMiB, 256},
      {{"no bitmap blocks",
        [](zdm_sb_ondisk_t &sb) {
          // With no bitmap blocks, a start of 99, past the volume, is taken as it is and gives 0
          // pages.
          sb.s_bitmap_blocks = 0;
          sb.s_first_bitmap_block = 99;
        },
        8 * kMiB},
       kMiB, 128, 99 * kMiB, 0},
      {{"no data blocks",
        [](zdm_sb_ondisk_t &sb) {
          // s_first_data_block 3 equal to s_blocks_count 3 passes, because only a start past the
          // count is refused.
          sb.s_blocks_count = 3;
        },
        3 * kMiB},
       kMiB, 128, 2 * kMiB, 256},
      {{"three 2-block groups of 8 KiB inodes",
        [](zdm_sb_ondisk_t &sb) {
          // 64 x 2 x 8192 is 1 MiB per group, so three groups fill blocks 1-3 and hold 192 inodes.
          sb.s_inode_size = 8192;
          sb.s_inode_per_group = 64;
          sb.s_inode_active_group = 3;
          sb.s_first_bitmap_block = 4;
          sb.s_first_data_block = 5;
        },
        8 * kMiB},
       kMiB, 192, 4 * kMiB, 256},
      {{"a table that ends inside its last block",
        [](zdm_sb_ondisk_t &sb) {
          // 60 x 2 x 8192 is 983040 bytes, short of 1 MiB, yet the table still takes the whole of
          // block 1.
          sb.s_inode_size = 8192;
          sb.s_inode_per_group = 60;
        },
        8 * kMiB},
       kMiB, 60, 2 * kMiB, 256},
  };
  for (auto &c : cases) {
    zdm_sb_ondisk_t sb = volume();
    c.e.edit(sb);
    volume_layout layout{};
    std::string why;
    // ASSERT stops at the first refused case and prints why it was refused.
    ASSERT_TRUE(volume_layout_of(sb, c.e.device, &layout, &why)) << c.e.what << ": " << why;
    EXPECT_EQ(layout.device_end, c.e.device) << c.e.what;
    EXPECT_EQ(layout.itable.start, c.itable_start) << c.e.what;
    EXPECT_EQ(layout.itable.count, c.count) << c.e.what;
    EXPECT_EQ(layout.itable.inode_size, sb.s_inode_size) << c.e.what;
    EXPECT_EQ(layout.itable.device_end, c.e.device) << c.e.what;
    EXPECT_EQ(layout.bitmap_start, c.bitmap_start) << c.e.what;
    EXPECT_EQ(layout.bitmap_pages, c.pages) << c.e.what;
  }
}

// Each refusal puts into why the rule that was broken, with its numbers. Inode size is checked
// first: it must be at least 4096 and a multiple of it.
TEST(VolumeLayout, RefusedLayoutsNameTheRuleTheyBreak) {
  struct {
    Edit e;
    const char *why;
  } cases[] = {
      {{"replicas would overlap", [](zdm_sb_ondisk_t &sb) { sb.s_inode_size = 2048; }, 8 * kMiB},
       "s_inode_size 2048 is below 4096"},
      {{"no inode size", [](zdm_sb_ondisk_t &sb) { sb.s_inode_size = 0; }, 8 * kMiB}, "s_inode_size 0 is below 4096"},
      {{"not whole blocks", [](zdm_sb_ondisk_t &sb) { sb.s_inode_size = 6144; }, 8 * kMiB},
       "s_inode_size 6144 is not a multiple of 4096"},
      {{"count overflows",
        [](zdm_sb_ondisk_t &sb) {
          // 2^33 x 2^31 is 2^64, one past what 64 bits can hold.
          sb.s_inode_active_group = uint64_t{1} << 33;
          sb.s_inode_per_group = uint64_t{1} << 31;
        },
        8 * kMiB},
       "s_inode_active_group 8589934592 x s_inode_per_group 2147483648 inodes overflow 64 bits"},
      {{"table size overflows",
        [](zdm_sb_ondisk_t &sb) {
          // 2^30 inodes x 2 x 2^40 bytes is 2^71 bytes.
          sb.s_inode_size = uint64_t{1} << 40;
          sb.s_inode_per_group = uint64_t{1} << 30;
        },
        8 * kMiB},
       "inode table of 1073741824 inodes x 2 x s_inode_size 1099511627776 bytes overflows 64 bits"},
      {{"twice the table size overflows",
        [](zdm_sb_ondisk_t &sb) {
          // One inode of 2^63 bytes fits, but doubling it for two replicas reaches 2^64, so the
          // doubling is checked on its own.
          sb.s_inode_size = uint64_t{1} << 63;
          sb.s_inode_per_group = 1;
        },
        8 * kMiB},
       "inode table of 1 inodes x 2 x s_inode_size 9223372036854775808 bytes overflows 64 bits"},
      {{"table end overflows", [](zdm_sb_ondisk_t &sb) { sb.s_first_inode_block = UINT64_MAX; }, 8 * kMiB},
       "s_first_inode_block 18446744073709551615 + 1 inode table blocks overflows 64 bits"},
      {{"bitmap end overflows", [](zdm_sb_ondisk_t &sb) { sb.s_bitmap_blocks = UINT64_MAX; }, 8 * kMiB},
       "s_first_bitmap_block 2 + s_bitmap_blocks 18446744073709551615 overflows 64 bits"},
      {{"data starts past the volume", [](zdm_sb_ondisk_t &sb) { sb.s_first_data_block = 9; }, 8 * kMiB},
       "s_first_data_block 9 is past s_blocks_count 8"},
      {{"the bitmap in the inode table",
        [](zdm_sb_ondisk_t &sb) {
          // With 8192-byte inodes the table takes blocks 1-2 (128 x 2 x 8192 = 2 MiB), and a
          // two-block bitmap at block 2 covers blocks 2-3.
          sb.s_inode_size = 8192;
          sb.s_bitmap_blocks = 2;
          sb.s_first_data_block = 4;
        },
        8 * kMiB},
       "bitmap area blocks 2-3 overlap the inode table (blocks 1-2)"},
      {{"the bitmap over the data", [](zdm_sb_ondisk_t &sb) { sb.s_bitmap_blocks = 3; }, 8 * kMiB},
       "data area blocks 3-7 overlap the bitmap area (blocks 2-4)"},
      {{"a bitmap of 2^32 blocks", [](zdm_sb_ondisk_t &sb) { sb.s_bitmap_blocks = uint64_t{1} << 32; }, 8 * kMiB},
       "data area blocks 3-7 overlap the bitmap area (blocks 2-4294967297)"},
      {{"2^31 inodes on a 16 MiB volume",
        [](zdm_sb_ondisk_t &sb) {
          // 2^24 x 128 = 2^31 inodes, x 2 x 4096 bytes, is 2^44 bytes or 2^24 blocks, so the table
          // runs over blocks 1-16777216. The overlap is reported before the device end, just as
          // the 2^32-block bitmap above, whose end of 4294967297 fits in 64 bits, is refused for
          // overlap.
          sb.s_inode_per_group = uint64_t{1} << 24;
          sb.s_inode_active_group = 128;
          sb.s_blocks_count = 16;
        },
        16 * kMiB},
       "bitmap area blocks 2-2 overlap the inode table (blocks 1-16777216)"},
      {{"the table over the superblock", [](zdm_sb_ondisk_t &sb) { sb.s_first_inode_block = 0; }, 8 * kMiB},
       "inode table blocks 0-0 overlap the superblock replicas (blocks 0-0)"},
      {{"the bitmap over the superblock", [](zdm_sb_ondisk_t &sb) { sb.s_first_bitmap_block = 0; }, 8 * kMiB},
       "bitmap area blocks 0-0 overlap the superblock replicas (blocks 0-0)"},
      {{"the data over the superblock", [](zdm_sb_ondisk_t &sb) { sb.s_first_data_block = 0; }, 8 * kMiB},
       "data area blocks 0-7 overlap the superblock replicas (blocks 0-0)"},
      {{"a cut device", [](zdm_sb_ondisk_t &) {}, 6 * kMiB}, "s_blocks_count 8 is past the end of the device (6 blocks)"},
      {{"a byte short", [](zdm_sb_ondisk_t &) {}, 8 * kMiB - 1},
       "s_blocks_count 8 is past the end of the device (7 blocks)"},
      {{"no device at all", [](zdm_sb_ondisk_t &) {}, 0}, "s_blocks_count 8 is past the end of the device (0 blocks)"},
      {{"the bitmap past a 16-block volume",
        [](zdm_sb_ondisk_t &sb) {
          // s_blocks_count fits the 16-block device, yet the bitmap at block 55 is checked against
          // the device on its own.
          sb.s_first_bitmap_block = 55;
          sb.s_blocks_count = 16;
        },
        16 * kMiB},
       "bitmap area blocks 55-55 end past the end of the device (16 blocks)"},
      {{"the table past the volume",
        [](zdm_sb_ondisk_t &sb) {
          // Device sizes round down to whole blocks: 8 MiB - 1 counts as 7 blocks and 8.5 MiB as
          // 8, so a table at block 9 ends past the device.
          sb.s_first_inode_block = 9;
          sb.s_blocks_count = 8;
        },
        8 * kMiB + kMiB / 2},
       "inode table blocks 9-9 end past the end of the device (8 blocks)"},
      {{"an empty volume on an empty device",
        [](zdm_sb_ondisk_t &sb) {
          // Even an empty volume needs block 0 for the superblock replicas, so a 0-byte device is
          // refused.
          sb.s_inode_active_group = 0;
          sb.s_bitmap_blocks = 0;
          sb.s_first_data_block = 0;
          sb.s_blocks_count = 0;
        },
        0},
       "superblock replicas blocks 0-0 end past the end of the device (0 blocks)"},
  };
  for (auto &c : cases) {
    zdm_sb_ondisk_t sb = volume();
    c.e.edit(sb);
    // The layout is filled with 7s so that a refusal can be seen to leave the output untouched.
    volume_layout layout{7, {7, 7, 7, 7}, 7, 7};
    std::string why;
    EXPECT_FALSE(volume_layout_of(sb, c.e.device, &layout, &why)) << c.e.what;
    EXPECT_EQ(why, c.why) << c.e.what;
    EXPECT_EQ(layout.itable.start, 7u) << c.e.what << ": left alone";
  }
}

// The offset is block x 1 MiB + within, and it is accepted only when the offset plus length stays
// within the device. 7 MiB + 127 x 8192 + 8192 ends at exactly 8 MiB and passes, while 7 MiB + 1
// MiB + 1 does not. 2^44 x 1 MiB wraps to 0, and that case is refused.
TEST(VolumeLayout, BlockRangesStayInsideTheDevice) {
  struct {
    uint64_t block, within, length;
    bool ok;
    uint64_t offset;
  } cases[] = {
      {7, 0, kMiB, true, 7 * kMiB},
      {7, 127 * 8192, 8192, true, 7 * kMiB + 127 * 8192},
      {7, kMiB, 1, false, 0},
      {8, 0, 8192, false, 0},
      {0, 0, 8 * kMiB, true, 0},
      {uint64_t{1} << 44, 0, 1, false, 0},  // block x 1 MiB wraps to 0
      {UINT64_MAX, 0, 1, false, 0},
      {1, UINT64_MAX, 1, false, 0},
      {1, 0, UINT64_MAX, false, 0},
  };
  for (auto &c : cases) {
    uint64_t offset = 12345;
    // A refusal leaves offset at 12345.
    EXPECT_EQ(volume_block_range(8 * kMiB, c.block, c.within, c.length, &offset), c.ok) << c.block << "+" << c.within;
    EXPECT_EQ(offset, c.ok ? c.offset : 12345u) << c.block;
  }
}

// The geometry is start, inode size, count and device end. Inode n's replica A sits at start + 2n
// x size, and B follows right after it.
TEST(VolumeLayout, ReplicaOffsets) {
  itable_geometry geo{kMiB, 8192, 128, 8 * kMiB};
  uint64_t a = 0, b = 0;
  ASSERT_TRUE(itable_replica_offsets(geo, 0, &a, &b));
  EXPECT_EQ(a, kMiB);
  EXPECT_EQ(b, kMiB + 8192);
  ASSERT_TRUE(itable_replica_offsets(geo, 5, &a, &b));
  EXPECT_EQ(a, kMiB + 10 * 8192);
  EXPECT_EQ(b, kMiB + 11 * 8192);
  // Past the table is still in reach up to the device's end (the scan reads it as given)...
  EXPECT_TRUE(itable_replica_offsets(geo, 447, &a, &b));
  // 447 is the last index whose B ends at the device end, since 1 MiB + 896 x 8192 = 8 MiB; the
  // count of 128 is no bound here.
  EXPECT_EQ(b + 8192, 8 * kMiB);
  // ...but not past it, and never by wrapping around.
  EXPECT_FALSE(itable_replica_offsets(geo, 448, &a, &b));
  EXPECT_FALSE(itable_replica_offsets(geo, UINT64_MAX / 16384 + 1, &a, &b));
  // n x 16384 passes 2^64 here, and the refusal still writes the wrapped offset to a, unlike
  // volume_block_range, which leaves its output alone.
  EXPECT_EQ(a, geo.start + 2 * (UINT64_MAX / 16384 + 1) * 8192) << "shown as the wrapped sum";
  // An inode size of 2^64 - 4096 makes B's end, at 2 x size, wrap.
  EXPECT_FALSE(itable_replica_offsets(itable_geometry{0, UINT64_MAX - 4095, 1, UINT64_MAX}, 0, &a, &b));
  // A start 4096 below the top wraps as soon as one 4096-byte replica is added to it.
  EXPECT_FALSE(itable_replica_offsets(itable_geometry{UINT64_MAX - 4095, 4096, 1, UINT64_MAX}, 0, &a, &b));
}
}  // namespace
