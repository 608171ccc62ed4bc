// Table positions, checksum coverage and the geometry a dump may walk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ojtr_utils.h"
#include "tier_layout.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Rounds v up to a multiple of a; a must be nonzero and v + a - 1 must stay below 2^64.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// A super block laid out by the layout rules for the given counts.
tier_super_block_v2_t make_super(uint32_t bricks, uint32_t inodes, uint32_t blocks)
{
    tier_super_block_v2_t sb{};
    sb.sb_magic = TIER_SB_MAGIC;
    sb.sb_version = TIER_SB_VERSION_V2;
    sb.sb_size = MiB;
    sb.sb_brick_cnt = bricks;
    sb.sb_inode_cnt = inodes;
    sb.sb_block_cnt = blocks;
    sb.sb_block_size = 256 * 1024;
    sb.sb_brick_table_size = uint64_t(bricks) * 4096;
    const uint64_t I = 4096 + MiB + sb.sb_brick_table_size;
    // The inode table is stretched so the extent table after it starts on a MiB boundary. For one
    // brick and one inode, I = 1056768 and I + 4096 rounds up to 2 MiB, giving a size of 1040384.
    sb.sb_inode_table_size = round_up(I + uint64_t(inodes) * 4096, MiB) - I;
    sb.sb_extent_table_size = uint64_t(blocks) * 4096;
    // The data area starts at the first MiB boundary at least 2 MiB past the extent table's end;
    // for one extent, 2 MiB + 4096 + 2 MiB rounds up to 5 MiB.
    sb.sb_data_offset = round_up(I + sb.sb_inode_table_size + sb.sb_extent_table_size + 2 * MiB, MiB);
    // A 184-byte head, 8 map entries of 16 bytes (128) and 64 hot bytes add up to the total of
    // 376.
    sb.sb_extent_size = 184;
    sb.sb_map_cnt = 8;
    sb.sb_total_map_size = 128;
    sb.sb_size_mapped_meta = 16;
    sb.sb_hot_size = 64;
    sb.sb_total_extent_size = 376;
    return sb;
}

const tier_super_block_v1_t *v1(const tier_super_block_v2_t &sb)
{
    // Hands the same storage to routines that take the v1 type, so they read the fields make_super
    // set.
    return reinterpret_cast<const tier_super_block_v1_t *>(&sb);
}

TEST(Layout, SmallestDeviceAndWorkedExample)
{
    auto one = make_super(1, 1, 1);
    tier_layout_t l = tier_layout(v1(one));
    EXPECT_EQ(l.brick_start, MiB + 4096);
    EXPECT_EQ(l.inode_start, MiB + 8192);
    EXPECT_EQ(one.sb_inode_table_size, 1040384u);
    EXPECT_EQ(l.extent_start, 0x200000u);
    EXPECT_EQ(one.sb_data_offset, 0x500000u);

    // Four bricks end the brick table at MiB + 20 KiB. The 1000 inode slots then end at 5165056,
    // which rounds up to 5 MiB. The 4096 extents of 4096 bytes plus the 2 MiB gap end exactly at
    // 23 MiB.
    auto ex = make_super(4, 1000, 4096);
    l = tier_layout(v1(ex));
    EXPECT_EQ(l.inode_start, MiB + 20 * 1024);
    EXPECT_EQ(l.extent_start, 5 * MiB);
    EXPECT_EQ(ex.sb_data_offset, 23 * MiB);
}

TEST(Layout, ChecksumCoverage)
{
    alignas(4096) unsigned char block[4096];
    for (size_t i = 0; i < sizeof(block); i++)
        block[i] = static_cast<unsigned char>(i * 7);
    // Each checksum skips the first four bytes of its record. The extent forms cover the record
    // size passed in minus those four bytes, so 120 gives 116.
    EXPECT_EQ(crc_super_v1(reinterpret_cast<tier_super_block_v1_t *>(block)), ojtr_crc32(block + 4, 140));
    EXPECT_EQ(crc_super_v2(reinterpret_cast<tier_super_block_v2_t *>(block)), ojtr_crc32(block + 4, 164));
    EXPECT_EQ(crc_brick_v1(reinterpret_cast<tier_brick_info_v1_t *>(block)), ojtr_crc32(block + 4, 164));
    EXPECT_EQ(crc_inode_v2(reinterpret_cast<tier_inode_v2_t *>(block)), ojtr_crc32(block + 4, 92));
    EXPECT_EQ(crc_extent_v1(reinterpret_cast<tier_extent_v1_t *>(block), 120), ojtr_crc32(block + 4, 116));
    EXPECT_EQ(crc_extent_v2(reinterpret_cast<tier_extent_v2_t *>(block), 4096), ojtr_crc32(block + 4, 4092));
}

TEST(Layout, SamplingLowIsBigEndian)
{
    alignas(8) unsigned char rec[56] = {};
    // Bytes 20..23 hold the sampling low word in big-endian order. Bytes 24..27 hold the mid word
    // in the host's order, so the mid expectation holds on a little-endian host.
    rec[20] = 0x12; rec[21] = 0x34; rec[22] = 0x56; rec[23] = 0x78;
    rec[24] = 0x78; rec[25] = 0x56; rec[26] = 0x34; rec[27] = 0x12;
    tier_extent_v1_t ex;
    memcpy(&ex, rec, sizeof(ex));
    EXPECT_EQ(tier_sampling_low(ex), 0x12345678u);
    EXPECT_EQ(ex.te_sampling_mid, 0x12345678u);
}

TEST(Layout, MappedMetaEntryBits)
{
    tier_mapped_meta_v2_t m{};
    // The low bit of clean_len is the clean flag and the bits above it hold the length, so 8192 <<
    // 1 reads as length 8192 and not clean.
    m.clean_len = 1;  // clean, length 0: not in use
    EXPECT_EQ(tier_mapped_meta_clean(m), 1u);
    EXPECT_EQ(tier_mapped_meta_orig_len(m), 0u);
    m.clean_len = (8192u << 1) | 0;
    EXPECT_EQ(tier_mapped_meta_clean(m), 0u);
    EXPECT_EQ(tier_mapped_meta_orig_len(m), 8192u);
}

TEST(TableCheck, AcceptsDeviceLayoutsAndLargeOffsets)
{
    // Two million extents of 4096 bytes span about 8.2e9 bytes, so the extent table ends past 2^32
    // and the check must not truncate the span to 32 bits.
    auto sb = make_super(300, 100000, 2000000);
    tier_table_span_t span{};
    char why[256];
    tier_layout_t l = tier_layout(v1(sb));
    ASSERT_EQ(tier_check_table(v1(sb), TIER_TABLE_BRICK, &span, why, sizeof(why)), 0) << why;
    EXPECT_EQ(span.start, int64_t(l.brick_start));
    EXPECT_EQ(span.count, 300);
    ASSERT_EQ(tier_check_table(v1(sb), TIER_TABLE_INODE, &span, why, sizeof(why)), 0) << why;
    EXPECT_EQ(span.start, int64_t(l.inode_start));
    ASSERT_EQ(tier_check_table(v1(sb), TIER_TABLE_EXTENT, &span, why, sizeof(why)), 0) << why;
    EXPECT_EQ(span.start, int64_t(l.extent_start));
    EXPECT_EQ(span.count, 2000000);
    EXPECT_GT(uint64_t(span.start) + uint64_t(span.count) * 4096, 1ull << 32);
}

struct Refusal {
    const char *name;
    tier_table_t table;
    void (*damage)(tier_super_block_v2_t &);
    const char *expect;  // a piece of the explanation
};

TEST(TableCheck, RefusesLayoutsThatCannotBeWalked)
{
    // In the last case the extent table starts at 2^63 - 32768, so its 16 * 4096 bytes would end
    // 32768 past the largest int64_t offset.
    const Refusal cases[] = {
        {"zero bricks", TIER_TABLE_BRICK, [](auto &s) { s.sb_brick_cnt = 0; }, "brick count 0"},
        {"huge inode count", TIER_TABLE_INODE, [](auto &s) { s.sb_inode_cnt = 0x80000000u; }, "inode count"},
        {"brick table too small", TIER_TABLE_BRICK, [](auto &s) { s.sb_brick_table_size -= 4096; }, "overlaps"},
        {"super area not aligned", TIER_TABLE_BRICK, [](auto &s) { s.sb_size = MiB + 512; }, "multiple of 4096"},
        {"super area empty", TIER_TABLE_BRICK, [](auto &s) { s.sb_size = 0; }, "super area"},
        {"inode start not aligned", TIER_TABLE_INODE, [](auto &s) { s.sb_brick_table_size += 100; }, "multiple"},
        {"brick size wraps", TIER_TABLE_INODE, [](auto &s) { s.sb_brick_table_size = ~0ull - 4096; }, "past the end"},
        {"inode size wraps", TIER_TABLE_EXTENT, [](auto &s) { s.sb_inode_table_size = ~0ull; }, "past the end"},
        {"extent table into data", TIER_TABLE_EXTENT, [](auto &s) { s.sb_data_offset = 0; }, "data area"},
        {"extent table too small", TIER_TABLE_EXTENT, [](auto &s) { s.sb_extent_table_size = 4096; }, "overlaps"},
        {"extent start near the top", TIER_TABLE_EXTENT,
         [](auto &s) { s.sb_inode_table_size = (1ull << 63) - 32768 - (MiB + 4096 + s.sb_brick_table_size); }, "past the end"},
    };
    for (const auto &c : cases) {
        auto sb = make_super(4, 8, 16);
        c.damage(sb);
        tier_table_span_t span{-1, -1};
        // Starts empty, so a refusal that writes no explanation fails the find below.
        char why[256] = "";
        // Every case expects -22, which is -EINVAL on Linux.
        EXPECT_EQ(tier_check_table(v1(sb), c.table, &span, why, sizeof(why)), -22) << c.name;
        EXPECT_NE(std::string(why).find(c.expect), std::string::npos) << c.name << ": " << why;
    }
}

TEST(ExtentGeometry, V1ExtentSizeLimits)
{
    auto sb = make_super(1, 1, 1);
    char why[256];
    // Accepted v1 extent sizes run from 56 to 4096; 0, 4, 55, 4097 and the largest uint32_t are
    // refused.
    for (uint32_t ok : {56u, 120u, 4096u}) {
        sb.sb_extent_size = ok;
        EXPECT_EQ(tier_check_extent_geometry_v1(v1(sb), why, sizeof(why)), 0) << ok;
    }
    for (uint32_t bad : {0u, 4u, 55u, 4097u, 0xFFFFFFFFu}) {
        sb.sb_extent_size = bad;
        EXPECT_EQ(tier_check_extent_geometry_v1(v1(sb), why, sizeof(why)), -22) << bad;
    }
}

TEST(ExtentGeometry, V2MapArrayMustFitItsRecord)
{
    struct Case {
        uint32_t extent_size, map_cnt, total;
        int expect;
    };
    // The rows keep sb_extent_size between 56 and sb_total_extent_size, the total at most 4096,
    // and the head plus 16 bytes per map entry within the total. So 56 + 252 * 16 = 4088 just
    // fits, while 184 + 13 * 16 = 392 passes 376.
    const Case cases[] = {
        {184, 8, 376, 0},
        {56, 0, 56, 0},
        {56, 252, 4088, 0},
        {184, 8, 4096, 0},
        {184, 8, 4097, -22},           // total beyond the block
        {55, 0, 376, -22},             // head cut short
        {400, 0, 376, -22},            // extent size beyond the total
        {184, 13, 376, -22},           // map array spills over the total
        {184, 0x10000000, 376, -22},   // 16 * map_cnt overflows 32 bits
        {0, 0, 0, -22},
    };
    for (const auto &c : cases) {
        auto sb = make_super(1, 1, 1);
        sb.sb_extent_size = c.extent_size;
        sb.sb_map_cnt = c.map_cnt;
        sb.sb_total_extent_size = c.total;
        char why[256];
        EXPECT_EQ(tier_check_extent_geometry_v2(&sb, why, sizeof(why)), c.expect)
            << c.extent_size << "/" << c.map_cnt << "/" << c.total;
    }
}

} // namespace
