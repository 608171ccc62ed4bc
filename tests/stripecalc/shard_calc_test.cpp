/*
 * Checks the shard calculator's mapping between offsets in the original space and a pair of shard
 * index and offset inside that shard. It covers plain striped layouts and layouts that begin with
 * leading shards, each built through shard_fill_attr by the two helpers. Parameterized tables pin
 * the forward mapping and the largest piece index of a range to hand-worked numbers. A round trip
 * checks that the reverse routines undo the forward one, and further tests cover the overflow flag
 * and the accepted parameter ranges. The largest-index table is also cross-checked by walking each
 * range piece by piece through the forward mapping.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "shard_calc.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// A layout with no leading shards. The field order is {shard, leading size, last leading size,
// leading count, depth, width}, so the three zeros leave the leading part empty.
shard_attr_t striped(uint64_t shard, uint32_t depth, uint32_t width) {
    shard_attr_t a;
    EXPECT_TRUE(shard_fill_attr({shard, 0, 0, 0, depth, width}, &a));
    return a;
}

// A layout of cnt leading shards of pre bytes and one last leading shard of last bytes, followed
// by regular shards, with width 0. For leading(MiB, MiB, 2, 512 KiB, 4096) the rows below place
// shards 0 and 1 at 0 and MiB, shard 2 at 2 MiB, and the first regular shard, index 3, at 2.5 MiB.
shard_attr_t leading(uint64_t shard, uint64_t pre, uint32_t cnt, uint64_t last, uint32_t depth) {
    shard_attr_t a;
    EXPECT_TRUE(shard_fill_attr({shard, pre, last, cnt, depth, 0}, &a));
    return a;
}

struct Placement {
    const char *name;
    shard_attr_t attr;
    uint64_t offset;
    int32_t idx;
    uint64_t shard_off;
};

void PrintTo(const Placement &p, std::ostream *os) { *os << p.name; }

class ForwardPlacement : public ::testing::TestWithParam<Placement> {};

TEST_P(ForwardPlacement, IndexAndOffsetOfOneByte) {
    const Placement &p = GetParam();
    EXPECT_EQ(orig_off_to_shard_idx(&p.attr, static_cast<int64_t>(p.offset)), p.idx);
    EXPECT_EQ(static_cast<uint64_t>(orig_off_to_shard_off(&p.attr, static_cast<int64_t>(p.offset))), p.shard_off);
}

// First row traced: with 128 KiB units and width 4, offset 1000000 lies in unit 7 (7 * 131072 =
// 917504). That gives column 7 % 4 = 3 and row 7 / 4 = 1, so the shard offset is 131072 + 82496 =
// 213568. In second_group a group spans shard * width = 4 MiB, so 4 MiB + 20 KiB is unit 5 of
// group 1, giving index 1 * 4 + 1 = 5 and offset 4096 in row 1.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ForwardPlacement,
    ::testing::Values(
        Placement{"help_example_first_piece", striped(MiB, 128 * KiB, 4), 1000000, 3, 213568},
        Placement{"help_example_second_piece", striped(MiB, 128 * KiB, 4), 1048576, 0, 262144},
        Placement{"second_group", striped(MiB, 4 * KiB, 4), 4 * MiB + 20 * KiB, 5, 4096},
        Placement{"depth_times_width_is_2_32", striped(MiB, 128 * KiB, 32768), 4294967296ULL, 0, 131072},
        // width * shard = 2^26 * 2^38 = 2^64: wraps to 0 in 64-bit arithmetic
        Placement{"width_times_shard_is_2_64", striped(256 * GiB, 4 * KiB, 1u << 26), 0, 0, 0},
        Placement{"width_times_shard_is_2_64_far", striped(256 * GiB, 4 * KiB, 1u << 26), (1ULL << 62) + 4096 * 3 + 7, 3, (1ULL << 62) / (1u << 26) + 7},
        Placement{"leading_first", leading(MiB, MiB, 2, 512 * KiB, 4096), 100, 0, 100},
        Placement{"leading_second", leading(MiB, MiB, 2, 512 * KiB, 4096), MiB + 100, 1, 100},
        Placement{"leading_last_leading", leading(MiB, MiB, 2, 512 * KiB, 4096), 2 * MiB + 4096, 2, 4096},
        Placement{"leading_first_regular", leading(MiB, MiB, 2, 512 * KiB, 4096), 2 * MiB + 512 * KiB, 3, 0},
        Placement{"leading_second_regular", leading(MiB, MiB, 2, 512 * KiB, 4096), 3 * MiB + 512 * KiB + 9, 4, 9},
        Placement{"leading_count_zero", leading(MiB, 0, 0, 512 * KiB, 4096), 300, 0, 300}),
    [](const auto &info) { return std::string(info.param.name); });

// The reverse mapping must undo the forward one wherever the shard size is a multiple of
// the stripe depth; checked over a spread of offsets, including ones past 2^32 and 2^62.
TEST(RoundTrip, ReverseUndoesForward) {
    // Every shard size here is a multiple of its stripe depth; for example, 3 MiB is 48 units of
    // 64 KiB.
    const std::vector<shard_attr_t> layouts = {
        striped(MiB, 4 * KiB, 4),         striped(MiB, 128 * KiB, 32768),
        striped(256 * GiB, 4 * KiB, 1u << 26), striped(3 * MiB, 64 * KiB, 7),
        leading(MiB, MiB, 2, 512 * KiB, 4096), leading(4 * MiB, 2 * MiB, 5, 3 * MiB, 128 * KiB),
    };
    // The offsets reach 2^63 - 1, the largest value the int64_t parameters accept.
    const std::vector<uint64_t> offsets = {0, 1, 4095, 4096, 1000000, 2621440, 4294967296ULL + 12345,
                                           (1ULL << 40) + 777, (1ULL << 62) + 99, (1ULL << 63) - 1};
    for (const auto &a : layouts) {
        for (uint64_t o : offsets) {
            int32_t idx = orig_off_to_shard_idx(&a, static_cast<int64_t>(o));
            // Offsets whose largest piece index does not fit int32_t are skipped, since the
            // program refuses them.
            if (shard_max_subio_idx(&a, o, 1) > INT32_MAX) continue;  // refused by the program
            int64_t off = orig_off_to_shard_off(&a, static_cast<int64_t>(o));
            // Starts true, so the check below proves that the reverse call clears the flag on
            // success.
            bool overflow = true;
            // Leading layouts, marked by a nonzero all_preblk_size, go through the old reverse
            // routine; striped ones go through the new one.
            int64_t back = a.all_preblk_size
                               ? shard_old_offset_to_orig_off(&a, static_cast<uint32_t>(idx), off, &overflow)
                               : shard_new_offset_to_orig_off(&a, static_cast<uint32_t>(idx), off, &overflow);
            EXPECT_FALSE(overflow);
            EXPECT_EQ(static_cast<uint64_t>(back), o) << "layout width " << a.stripe_width << " idx " << idx;
        }
    }
}

TEST(Reverse, ResultsBeyond64BitsAreFlagged) {
    bool overflow = false;
    shard_attr_t wide = striped(256 * GiB, 4 * KiB, 1u << 26);
    // group 63 of 2^26 shards of 256 GiB starts at 63 * 2^64
    shard_new_offset_to_orig_off(&wide, 63u << 26, 0, &overflow);
    EXPECT_TRUE(overflow);
    // The last shard of group 0 maps back to (2^26 - 1) * 4096, below 2^64, so the flag, left true
    // by the call above, must be cleared.
    shard_new_offset_to_orig_off(&wide, (1u << 26) - 1, 0, &overflow);
    EXPECT_FALSE(overflow);

    shard_attr_t lead = leading(256 * GiB, MiB, 2, MiB, 4096);
    shard_old_offset_to_orig_off(&lead, UINT32_MAX, 256 * GiB, &overflow);  // about 2^70
    EXPECT_TRUE(overflow);
    // Shards 0 and 1 hold MiB each and shard 2, the last leading one, another MiB, so regular
    // shard 3 starts at 3 MiB.
    EXPECT_EQ(shard_old_offset_to_orig_off(&lead, 3, 100, &overflow), static_cast<int64_t>(3 * MiB + 100));
    EXPECT_FALSE(overflow);
}

struct MaxIndexCase {
    const char *name;
    shard_attr_t attr;
    uint64_t offset, size, expected;
};

void PrintTo(const MaxIndexCase &c, std::ostream *os) { *os << c.name; }

class MaxIndex : public ::testing::TestWithParam<MaxIndexCase> {};

TEST_P(MaxIndex, MatchesTheLargestIndexOfAnyPiece) {
    const MaxIndexCase &c = GetParam();
    EXPECT_EQ(shard_max_subio_idx(&c.attr, c.offset, c.size), c.expected);
    // Cross-check by walking the pieces when the range is small.
    uint64_t best = 0;
    // Steps to the next stripe_size boundary, so each iteration visits one piece; from 4096 * 2 +
    // 5 the step is 4091.
    for (uint64_t o = c.offset; o < c.offset + c.size; o += c.attr.stripe_size - o % c.attr.stripe_size) {
        // The index is read as uint32_t and widened so it compares with the uint64_t expectation.
        uint64_t i = static_cast<uint32_t>(orig_off_to_shard_idx(&c.attr, static_cast<int64_t>(o)));
        if (i > best) best = i;
    }
    EXPECT_EQ(best, c.expected);
}

// Traces: into_next_group starts in unit 1023, column 3 of group 0, and its second piece is column
// 0 of group 1, index 4. In slice_that_wraps the pieces sit in columns 3 and 0, so the largest
// index is 3 even though it is not the last piece.
INSTANTIATE_TEST_SUITE_P(
    Ranges, MaxIndex,
    ::testing::Values(
        MaxIndexCase{"inside_one_unit", striped(MiB, 4096, 4), 4096 * 2 + 5, 10, 2},
        MaxIndexCase{"slice_without_wrap", striped(MiB, 4096, 8), 4096 * 1, 4096 * 3, 3},
        MaxIndexCase{"slice_that_wraps", striped(MiB, 4096, 4), 4096 * 3, 4096 * 2, 3},
        MaxIndexCase{"whole_group", striped(MiB, 4096, 4), 0, 4 * MiB, 3},
        MaxIndexCase{"into_next_group", striped(MiB, 4096, 4), 4 * MiB - 4096, 8192, 4},
        MaxIndexCase{"leading_only", leading(MiB, MiB, 2, 512 * KiB, 4096), 0, 100, 0},
        MaxIndexCase{"leading_into_regular", leading(MiB, MiB, 2, 512 * KiB, 4096), 2 * MiB, 2 * MiB, 4},
        // a last leading shard larger than the others gives indices past the first regular one
        MaxIndexCase{"oversized_last_leading", leading(MiB, 4096, 1, 5 * 4096, 4096), 0, 6 * 4096 + 1, 5}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Attr, LeadingTotalThatDoesNotFitIsReported) {
    shard_attr_t a;
    // Four leading shards of 2^62 plus a last one of 2^62 total 5 * 2^62, which passes 2^64, so
    // the fill fails. Seven shards of 2^61 with no last shard total 7 * 2^61, which fits.
    EXPECT_FALSE(shard_fill_attr({MiB, 1ULL << 62, 1ULL << 62, 4, 4096, 0}, &a));
    EXPECT_TRUE(shard_fill_attr({MiB, 1ULL << 61, 0, 7, 4096, 0}, &a));
    EXPECT_EQ(a.all_preblk_size, 7ULL << 61);
}

TEST(Attr, RangeOfShardAndStripeSizes) {
    struct Case { uint64_t shard; uint32_t depth; bool ok; };
    // The cases bound the shard size to [1 MiB, 256 GiB] (274877906944 = 2^38) and the stripe
    // depth to [4096, 131072]; one step outside either end is refused.
    for (const Case &c : {Case{1048576, 4096, true}, Case{1048575, 4096, false}, Case{274877906944ULL, 131072, true},
                          Case{274877906945ULL, 4096, false}, Case{MiB, 4095, false}, Case{MiB, 131073, false}}) {
        EXPECT_EQ(shard_params_in_range(c.shard, c.depth), c.ok) << c.shard << " " << c.depth;
    }
}

}  // namespace
