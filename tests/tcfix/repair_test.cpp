// The repair engine's pure pieces: number conversion, field reading, the
// allocation-unit table, where a repair may write, and the driver's handling
// of parser results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "tier_geometry_v2.h"
#include "tier_layout.h"
#include "tier_repair_common.h"

using namespace tcfix::json;

namespace {

// These are 2^64 and 2^63, the edges of the unsigned and signed 64-bit ranges.
constexpr long double P64 = 18446744073709551616.0L;
constexpr long double P63 = 9223372036854775808.0L;
constexpr long double INF = std::numeric_limits<long double>::infinity();

struct u64_case {
    long double in;
    uint64_t out;
};

TEST(RepairNumbers, SixtyFourBitFields)
{
    // Values in range are truncated toward zero, and negatives wrap as two's complement, so -2.9
    // truncates to -2 and becomes UINT64_MAX - 1. Values at or past 2^64 saturate to UINT64_MAX,
    // values below -2^63 to the pattern of INT64_MIN, and NaN gives 0.
    const u64_case cases[] = {
        {0, 0},
        {1, 1},
        {P64 - 1, UINT64_MAX},
        {1700000000123456789.0L, 1700000000123456789ULL},
        {-1, UINT64_MAX},
        {-P63, 0x8000000000000000ULL},
        {2.9L, 2},
        {-0.5L, 0},
        {-2.9L, UINT64_MAX - 1},
        // Beyond the range: pulled to its ends.
        {P64, UINT64_MAX},
        {1e300L, UINT64_MAX},
        {INF, UINT64_MAX},
        {-P63 - 4096, 0x8000000000000000ULL},
        {-INF, 0x8000000000000000ULL},
        {std::nanl(""), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ojtr_number_to_u64(c.in), c.out) << static_cast<double>(c.in);
}

TEST(RepairNumbers, ThirtyTwoBitFields)
{
    // The 32-bit form first saturates to the int64_t range, then keeps the low 32 bits. So
    // 4294967297 gives 1, -2^63 gives 0, and 2^63 saturates to 2^63 - 1, whose low half is
    // 0xFFFFFFFF.
    const struct {
        long double in;
        uint32_t out;
    } cases[] = {
        {0, 0},
        {4294967295.0L, 0xFFFFFFFFu},
        {4294967296.0L, 0},
        {4294967297.0L, 1},
        {-1, 0xFFFFFFFFu},
        {P63 - 1, 0xFFFFFFFFu},
        {-P63, 0},
        {P63, 0xFFFFFFFFu},     // saturates to 2^63 - 1
        {P64 + 5, 0xFFFFFFFFu},
        {INF, 0xFFFFFFFFu},
        {-INF, 0},
        {65536.9L, 65536},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ojtr_number_to_u32(c.in), c.out) << static_cast<double>(c.in);
}

TEST(RepairNumbers, SixteenBitFields)
{
    // The 16-bit form saturates to the int32_t range first, then keeps the low 16 bits. So 2^31
    // becomes 2^31 - 1 with low half 0xFFFF, and -2^31 - 1 becomes -2^31 with low half 0.
    const struct {
        long double in;
        uint16_t out;
    } cases[] = {
        {0, 0},       {65535, 0xFFFF}, {65536, 0}, {65537, 1},
        {-1, 0xFFFF}, {2147483647.0L, 0xFFFF}, {-2147483648.0L, 0},
        {2147483648.0L, 0xFFFF},  // saturates to 2^31 - 1
        {-2147483649.0L, 0},      // saturates to -2^31
        {INF, 0xFFFF}, {-INF, 0}, {-0.5L, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ojtr_number_to_u16(c.in), c.out) << static_cast<double>(c.in);
}

// Owns a parsed cJSON tree and deletes it at scope end; root is null when the text does not parse.
struct tree {
    explicit tree(const char *text) : root(cJSON_Parse(text)) {}
    ~tree() { cJSON_Delete(root); }
    cJSON *root;
};

TEST(RepairFields, KeysAnyCaseFirstWinsOptionalAndTypes)
{
    // Two keys differ only in case: lookup ignores case and takes the first match, 7. SIZE is 2^64
    // - 1, and the string and null values exercise type refusal.
    tree t(R"({"Bi_Use": 7, "bi_use": 9, "SIZE": 18446744073709551615, "neg": -1, "s": "5", "n": null})");
    ASSERT_NE(t.root, nullptr);
    ojtr_field_reader rd(t.root, "test_parser");
    uint32_t use = 0;
    EXPECT_EQ(rd.u32("bi_use", &use), 0);
    EXPECT_EQ(use, 7u);
    uint64_t size = 0;
    EXPECT_EQ(rd.u64("size", &size), 0);
    EXPECT_EQ(size, UINT64_MAX);
    uint16_t neg = 0;
    EXPECT_EQ(rd.u16("neg", &neg), 0);
    EXPECT_EQ(neg, 0xFFFF);

    // With the third argument false, the field is optional: an absent key returns 0 and leaves the
    // output as it was. By default, absence is a -22 refusal.
    uint64_t untouched = 0;
    EXPECT_EQ(rd.u64("absent", &untouched, false), 0);
    EXPECT_EQ(untouched, 0u);
    EXPECT_EQ(rd.u64("absent", &untouched), -22);
    // Present with the wrong type fails, optional or not.
    EXPECT_EQ(rd.u64("s", &untouched, false), -22);
    EXPECT_EQ(rd.u64("n", &untouched, false), -22);
    EXPECT_EQ(untouched, 0u);
}

TEST(RepairFields, LowHalfOfTheSixtyFourBitFormAndMaskedWords)
{
    // big is 2^63 + 1, so its 64-bit form has low half 1, while the 32-bit form saturates at 2^63
    // - 1 and gives 0xFFFFFFFF. len2 is 2^32 + 10, so its low word is 10.
    tree t(R"({"big": 9223372036854775809, "max": 18446744073709551615, "neg": -2, "frac": 7.9,
              "c2": 2, "c3": 3, "cneg": -1, "len": 2147483648, "len2": 4294967306, "s": "1"})");
    ASSERT_NE(t.root, nullptr);
    ojtr_field_reader rd(t.root, "test_parser");
    const struct {
        const char *key;
        uint32_t of_u64;    // low 32 bits of the 64-bit form
        uint32_t u32;       // the 32-bit form (saturating at 2^63 - 1 first)
    } cases[] = {
        {"big", 1, 0xFFFFFFFFu},
        {"max", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"neg", 0xFFFFFFFEu, 0xFFFFFFFEu},
        {"frac", 7, 7},
    };
    for (const auto &c : cases) {
        uint32_t a = 0, b = 0;
        EXPECT_EQ(rd.u32_of_u64(c.key, &a), 0);
        EXPECT_EQ(rd.u32(c.key, &b), 0);
        EXPECT_EQ(a, c.of_u64) << c.key;
        EXPECT_EQ(b, c.u32) << c.key;
    }
    const struct {
        const char *key;
        uint32_t mask;
        uint32_t out;
    } masked[] = {
        {"c2", 1, 0}, {"c3", 1, 1}, {"cneg", 1, 1},
        {"len", 0x7FFFFFFFu, 0}, {"len2", 0x7FFFFFFFu, 10}, {"c3", 0x7FFFFFFFu, 3},
    };
    for (const auto &m : masked) {
        // v starts with alternating bits; the results show that bits outside the mask are cleared,
        // not kept, and that cneg, -1, keeps its lowest bit.
        uint32_t v = 0xAAAAAAAAu;
        EXPECT_EQ(rd.u32_bits(m.key, &v, m.mask), 0);
        EXPECT_EQ(v, m.out) << m.key;
    }
    // Optional absent keys leave the output as it was, and a string value is refused even when
    // optional, still without writing.
    uint32_t untouched = 5;
    EXPECT_EQ(rd.u32_of_u64("absent", &untouched, false), 0);
    EXPECT_EQ(rd.u32_bits("absent", &untouched, 1, false), 0);
    EXPECT_EQ(untouched, 5u);
    EXPECT_EQ(rd.u32_of_u64("absent", &untouched), -22);
    EXPECT_EQ(rd.u32_bits("s", &untouched, 1, false), -22);
    EXPECT_EQ(untouched, 5u);
}

TEST(RepairFields, TextsAreCutAndTerminated)
{
    tree t(R"({"id": "abcdefgh", "short": "ab", "num": 5})");
    ojtr_field_reader rd(t.root, "test_parser");
    char field[8];
    memset(field, 'x', sizeof(field));
    // The length limit excludes the terminator: with 7, "abcdefgh" is cut to seven characters and
    // a NUL lands in field[7], over the 'x' fill.
    EXPECT_EQ(rd.text("id", field, sizeof(field) - 1), 0);
    EXPECT_STREQ(field, "abcdefg");
    EXPECT_EQ(rd.text("short", field, sizeof(field) - 1), 0);
    EXPECT_STREQ(field, "ab");
    EXPECT_EQ(rd.text("num", field, sizeof(field) - 1), -22);
    EXPECT_EQ(rd.text("missing", field, sizeof(field) - 1), -22);
}

TEST(RepairFields, Uuids)
{
    tree t(R"({"a": "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "b": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",
              "c": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0x", "d": 12})");
    ojtr_field_reader rd(t.root, "test_parser");
    unsigned char uu[16] = {};
    // Hex digits of either case in the 8-4-4-4-12 form fill the 16 bytes in text order.
    EXPECT_EQ(rd.uuid("a", uu), 0);
    const unsigned char want[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                    0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    EXPECT_EQ(memcmp(uu, want, 16), 0);
    unsigned char other[16] = {};
    // One digit short, one character extra, a number and a missing key are each refused, and other
    // keeps its initial bytes, so a refusal writes nothing.
    EXPECT_EQ(rd.uuid("b", other), -22);
    EXPECT_EQ(rd.uuid("c", other), -22);
    EXPECT_EQ(rd.uuid("d", other), -22);
    EXPECT_EQ(rd.uuid("e", other), -22);
    const unsigned char zero[16] = {};
    EXPECT_EQ(memcmp(other, zero, 16), 0);
}

TEST(RepairGeometry, DefaultAllocationUnit)
{
    const uint32_t K = 1024, M = 1024 * 1024;
    // The total is count times block size: up to 480 GiB gives 16 KiB, up to 1 TiB 32 KiB, up to 4
    // TiB 64 KiB, and beyond that 128 KiB. Blocks of 1 MiB raise the unit to at least 32 KiB, and
    // blocks of 4 MiB to at least 64 KiB. The 0xFFFFFFFF row expects 128 KiB, so the product must
    // not wrap in 32 bits.
    const struct {
        uint32_t cnt, size;
        int32_t unit;
    } cases[] = {
        {409600, 256 * K, 16 * K},     // 100 GiB
        {983040, 512 * K, 16 * K},     // exactly 480 GiB
        {983041, 512 * K, 32 * K},
        {2097152, 512 * K, 32 * K},    // exactly 1 TiB
        {2097153, 512 * K, 64 * K},
        {8388608, 512 * K, 64 * K},    // exactly 4 TiB
        {8388609, 512 * K, 128 * K},
        {409600, M, 32 * K},           // raised for 1 MiB blocks
        {102400, 4 * M - 4096, 32 * K},
        {102400, 4 * M, 64 * K},       // raised for 4 MiB blocks
        {2097152, 4 * M, 128 * K},     // 8 TiB
        {0xFFFFFFFFu, 0xFFFFFFFFu, 128 * K},
        {0, 0, 16 * K},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_def_min_alloc_size(c.cnt, c.size), c.unit) << c.cnt << " x " << c.size;
}

TEST(RepairGeometry, BlockSizesThatCannotBeMappedAreRefusedBeforeAnyRead)
{
    tier_super_block_v2_t sb{};
    sb.sb_block_cnt = 1000;
    for (uint32_t size : {3u << 20, 8u << 20, 0xFFFFFFFFu}) {
        sb.sb_block_size = size;
        // No device at all: a read would fail with -5, not -22 straight away.
        EXPECT_EQ(calc_super_block_v2(-1, &sb), -22) << size;
        EXPECT_EQ(sb.sb_map_cnt, 0u);
    }
    EXPECT_EQ(verify_map_cnt(&sb, -1, 0), -22);
    // A 4017-byte head plus 64 hot bytes plus one 16-byte map entry is 4097, one byte past a
    // 4096-byte block.
    sb.sb_extent_size = 4096 - 64 - 16 + 1;
    sb.sb_hot_size = 64;
    EXPECT_EQ(verify_map_cnt(&sb, -1, 1), -22);   // would not fit a block: not even read
}

TEST(RepairLayout, WhereARepairMayWrite)
{
    tier_super_block_v1_t sb{};
    sb.sb_size = 1 << 20;
    sb.sb_brick_cnt = 4;
    sb.sb_brick_table_size = 4 * 4096;
    sb.sb_inode_cnt = 8;
    sb.sb_inode_table_size = 2 * 1048576 - (1048576 + 4096 + 16384);
    sb.sb_block_cnt = 16;
    sb.sb_extent_table_size = 16 * 4096;
    sb.sb_data_offset = 5 * 1048576;
    const int64_t B = 1048576 + 4096, I = B + 16384, E = 2 * 1048576;
    char why[256];
    const uint64_t whole = 5 * 1048576;   // a device that holds the whole layout
    // A super record may be written only at 4096, with or without a super block. A table record
    // needs the super block and must sit on a 4096-byte slot below the table's count, such as
    // bricks at B + 0 to B + 3 * 4096. Every record must also end at or before dev_size.
    const struct {
        const tier_super_block_v1_t *sb;
        tier_table_t table;
        int64_t offset;
        uint64_t dev_size;
        int ret;
    } cases[] = {
        {nullptr, TIER_TABLE_SUPER, 4096, whole, 0},
        {&sb, TIER_TABLE_SUPER, 4096, whole, 0},
        {nullptr, TIER_TABLE_SUPER, 0, whole, -22},
        {nullptr, TIER_TABLE_SUPER, 8192, whole, -22},
        {nullptr, TIER_TABLE_SUPER, 4097, whole, -22},
        {nullptr, TIER_TABLE_SUPER, -4096, whole, -22},
        {&sb, TIER_TABLE_BRICK, B, whole, 0},
        {&sb, TIER_TABLE_BRICK, B + 3 * 4096, whole, 0},
        {&sb, TIER_TABLE_BRICK, B + 4 * 4096, whole, -22},
        {&sb, TIER_TABLE_BRICK, B - 4096, whole, -22},
        {&sb, TIER_TABLE_BRICK, B + 2048, whole, -22},
        {nullptr, TIER_TABLE_BRICK, B, whole, -22},
        {&sb, TIER_TABLE_INODE, I + 7 * 4096, whole, 0},
        {&sb, TIER_TABLE_INODE, I + 8 * 4096, whole, -22},
        {&sb, TIER_TABLE_EXTENT, E, whole, 0},
        {&sb, TIER_TABLE_EXTENT, E + 15 * 4096, whole, 0},
        {&sb, TIER_TABLE_EXTENT, E + 16 * 4096, whole, -22},
        {&sb, TIER_TABLE_EXTENT, INT64_MAX - 4095, whole, -22},
        // The block must lie wholly inside the device: ending at its end is the last that fits.
        {nullptr, TIER_TABLE_SUPER, 4096, 8192, 0},
        {nullptr, TIER_TABLE_SUPER, 4096, 8191, -22},
        {nullptr, TIER_TABLE_SUPER, 4096, 4096, -22},
        {nullptr, TIER_TABLE_SUPER, 4096, 0, -22},
        {&sb, TIER_TABLE_BRICK, B + 3 * 4096, uint64_t(B) + 4 * 4096, 0},
        {&sb, TIER_TABLE_BRICK, B + 3 * 4096, uint64_t(B) + 4 * 4096 - 1, -22},
        {&sb, TIER_TABLE_INODE, I, uint64_t(I) + 2048, -22},
        {&sb, TIER_TABLE_EXTENT, E + 4096, 1572864, -22},
        {&sb, TIER_TABLE_EXTENT, E + 15 * 4096, uint64_t(E) + 16 * 4096, 0},
        {&sb, TIER_TABLE_EXTENT, E + 15 * 4096, UINT64_MAX, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tier_check_record_offset(c.sb, c.table, c.offset, c.dev_size, why, sizeof(why)), c.ret)
            << c.table << " @ " << c.offset << " on " << c.dev_size;
    // The refusal names the record, where it ends and the device's size.
    ASSERT_EQ(tier_check_record_offset(&sb, TIER_TABLE_EXTENT, E + 4096, 1572864, why, sizeof(why)), -22);
    // Extent record 1 starts at E + 4096 = 2101248 and ends 4096 bytes later, at 2105344.
    EXPECT_STREQ(why, "extent record 1 ends at 2105344, past the end of the device of 1572864 bytes");
    ASSERT_EQ(tier_check_record_offset(nullptr, TIER_TABLE_SUPER, 4096, 6144, why, sizeof(why)), -22);
    EXPECT_STREQ(why, "super block ends at 8192, past the end of the device of 6144 bytes");
    // A table the layout refuses cannot be written into.
    tier_super_block_v1_t bad = sb;
    // This brick table size makes the layout refuse, so the inode table behind it cannot be
    // written either.
    bad.sb_brick_table_size = UINT64_MAX - 4095;
    EXPECT_EQ(tier_check_record_offset(&bad, TIER_TABLE_INODE, I, whole, why, sizeof(why)), -22);
}

// The driver on a scratch file, with stand-in parsers returning chosen results.
class RepairDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dev[] = "/tmp/tcfix-repair-dev-XXXXXX";
        dev_fd_ = mkstemp(dev);
        ASSERT_GE(dev_fd_, 0);
        dev_path_ = dev;
        std::vector<char> fill(64 * 1024, 'A');
        ASSERT_EQ(pwrite(dev_fd_, fill.data(), fill.size(), 0), ssize_t(fill.size()));
        char conf[] = "/tmp/tcfix-repair-conf-XXXXXX";
        int cfd = mkstemp(conf);
        ASSERT_GE(cfd, 0);
        ASSERT_EQ(write(cfd, "{}", 2), 2);
        close(cfd);
        conf_path_ = conf;
        ojtr_params_init(&params_);
        params_.dev_path = dev_path_.c_str();
        params_.fd = dev_fd_;
        params_.repair_conf = conf_path_.c_str();
        params_.cmd = OJTR_CMD_REPAIR_SUPER;
        params_.commit = 1;
    }
    void TearDown() override
    {
        close(dev_fd_);
        unlink(dev_path_.c_str());
        unlink(conf_path_.c_str());
    }
    // True when all 64 KiB still read as 'A', meaning no block was written.
    bool untouched()
    {
        std::vector<char> buf(64 * 1024);
        if (pread(dev_fd_, buf.data(), buf.size(), 0) != ssize_t(buf.size()))
            return false;
        for (char c : buf)
            if (c != 'A')
                return false;
        return true;
    }

    // The parser is a plain function pointer with no context argument, so the result it returns is
    // set through this static before each call.
    static int64_t s_result;
    static int64_t parser(ojtr_params_t *, const cJSON *, void *record)
    {
        // Fills the 4096-byte record with 'R' so that a write shows in the device contents.
        memset(record, 'R', 4096);
        return s_result;
    }

    int dev_fd_ = -1;
    std::string dev_path_, conf_path_;
    ojtr_params_t params_;
};

int64_t RepairDriver::s_result = 0;

TEST_F(RepairDriver, RefusedResultsNeverBecomeSuccessAndWriteNothing)
{
    // -22, -5 and -4095 pass through unchanged. More negative results, such as -2^32 whose low 32
    // bits are 0, become -22 rather than success. Non-negative results are offsets for the super
    // record and are refused unless they are 4096.
    const struct {
        int64_t result;
        int32_t ret;
    } cases[] = {
        {-22, -22}, {-5, -5}, {-4095, -4095},
        {-4294967296LL, -22},   // would read as 0 in 32 bits
        {INT64_MIN, -22},
        {-4294967318LL, -22},
        {0, -22},               // the first block is never written
        {8192, -22},            // not the super block's place
        {4097, -22},
        {INT64_MAX, -22},
    };
    for (const auto &c : cases) {
        s_result = c.result;
        EXPECT_EQ(ojtr_repair_common(&params_, parser), c.ret) << c.result;
        EXPECT_TRUE(untouched()) << c.result;
    }
    // A table record without a super block to place the table.
    params_.cmd = OJTR_CMD_REPAIR_BRICK;
    s_result = 1048576 + 4096;
    EXPECT_EQ(ojtr_repair_common(&params_, parser), -22);
    EXPECT_TRUE(untouched());
}

TEST_F(RepairDriver, CommitWritesTheOneBlock)
{
    s_result = 4096;
    // With commit 0 the repair succeeds but writes nothing; with commit 1, exactly bytes 4096 to
    // 8191 take the parsed record.
    params_.commit = 0;
    EXPECT_EQ(ojtr_repair_common(&params_, parser), 0);
    EXPECT_TRUE(untouched());
    params_.commit = 1;
    EXPECT_EQ(ojtr_repair_common(&params_, parser), 0);
    std::vector<char> buf(64 * 1024);
    ASSERT_EQ(pread(dev_fd_, buf.data(), buf.size(), 0), ssize_t(buf.size()));
    for (size_t i = 0; i < buf.size(); i++)
        ASSERT_EQ(buf[i], i >= 4096 && i < 8192 ? 'R' : 'A') << i;
}

TEST_F(RepairDriver, MissingInputsAreRefusedSilently)
{
    s_result = 4096;
    // A missing repair config or a descriptor of -1 is refused with -22, and the device stays
    // unwritten.
    params_.repair_conf = nullptr;
    EXPECT_EQ(ojtr_repair_common(&params_, parser), -22);
    params_.repair_conf = conf_path_.c_str();
    params_.fd = -1;
    EXPECT_EQ(ojtr_repair_common(&params_, parser), -22);
    params_.fd = dev_fd_;
    EXPECT_TRUE(untouched());
}

} // namespace
