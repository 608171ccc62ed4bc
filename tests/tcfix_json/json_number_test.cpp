// Numbers: exact 64-bit integers, the lenient syntax, saturation of valueint
// and the 63-character copy limit.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "json_tree.h"

namespace tcfix::json::test {
namespace {

constexpr long double two_pow_64 = 18446744073709551616.0L;
constexpr long double inf = std::numeric_limits<long double>::infinity();

struct number_case {
    const char *text;
    bool accepted;               // as a whole document
    long double value;           // when accepted
    std::int32_t valueint;       // when accepted
};

class Number : public ::testing::TestWithParam<number_case> {};

TEST_P(Number, ParsesToExactValue) {
    const number_case &c = GetParam();
    tree root = parse(c.text);
    if (!c.accepted) {
        EXPECT_EQ(root, nullptr);
        return;
    }
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(cJSON_IsNumber(root.get()));
    EXPECT_EQ(root->valuedouble, c.value) << "got " << root->valuedouble;
    EXPECT_EQ(std::signbit(root->valuedouble), std::signbit(c.value));
    EXPECT_EQ(root->valueint, c.valueint);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Number,
    ::testing::Values(
        // 64-bit values pass exactly, however they are written.
        number_case{"18446744073709551615", true, static_cast<long double>(UINT64_MAX), INT_MAX},
        number_case{"18446744073709551615.0", true, static_cast<long double>(UINT64_MAX), INT_MAX},
        number_case{"1.8446744073709551615e19", true, static_cast<long double>(UINT64_MAX), INT_MAX},
        number_case{"18446744073709551616", true, two_pow_64, INT_MAX},
        number_case{"9007199254740993", true, 9007199254740993.0L, INT_MAX},
        number_case{"9223372036854775807", true, static_cast<long double>(INT64_MAX), INT_MAX},
        number_case{"-9223372036854775808", true, static_cast<long double>(INT64_MIN), INT_MIN},
        number_case{"-18446744073709551615", true, -static_cast<long double>(UINT64_MAX), INT_MIN},
        number_case{"0018446744073709551615", true, static_cast<long double>(UINT64_MAX), INT_MAX},
        // Beyond 64 bits: rounded to the nearest long double (2^65 + 2 lies
        // halfway between the neighbours 2^65 and 2^65 + 4 and rounds to even).
        number_case{"36893488147419103234", true, 36893488147419103232.0L, INT_MAX},
        number_case{"36893488147419103236", true, 36893488147419103236.0L, INT_MAX},
        number_case{"0", true, 0.0L, 0},
        number_case{"-0", true, -0.0L, 0},
        number_case{"-0.0", true, -0.0L, 0},
        // Lenient forms.
        number_case{"007", true, 7.0L, 7},
        number_case{"1.", true, 1.0L, 1},
        number_case{"1.e3", true, 1000.0L, 1000},
        number_case{"-.5", true, -0.5L, 0},
        number_case{"2.9", true, 2.9L, 2},
        number_case{"-7.9", true, -7.9L, -7},
        number_case{"1E+2", true, 100.0L, 100},
        number_case{"1e-2", true, 0.01L, 0},
        // Trailing characters the conversion does not take are left over and,
        // at the top level, ignored.
        number_case{"1e", true, 1.0L, 1},
        number_case{"1e+", true, 1.0L, 1},
        number_case{"12-3", true, 12.0L, 12},
        number_case{"1.5.6", true, 1.5L, 1},
        number_case{"0x10", true, 0.0L, 0},
        // valueint saturates; the comparisons are made in long double.
        number_case{"3e9", true, 3e9L, INT_MAX},
        number_case{"2147483647", true, 2147483647.0L, INT_MAX},
        number_case{"2147483646.9", true, 2147483646.9L, 2147483646},
        number_case{"-2147483648", true, -2147483648.0L, INT_MIN},
        number_case{"-2147483647.9", true, -2147483647.9L, -2147483647},
        number_case{"-3e9", true, -3e9L, INT_MIN},
        // Far out of range: infinity, or finite where double would overflow.
        number_case{"1e400", true, 1e400L, INT_MAX},
        number_case{"-1e400", true, -1e400L, INT_MIN},
        number_case{"1e5000", true, inf, INT_MAX},
        number_case{"-1e5000", true, -inf, INT_MIN},
        number_case{"1e-5000", true, 0.0L, 0},
        number_case{"-1e-5000", true, -0.0L, 0},
        number_case{"1e99999999999999999999", true, inf, INT_MAX},
        // Refused.
        number_case{"+1", false, 0, 0},
        number_case{".5", false, 0, 0},
        number_case{"-", false, 0, 0},
        number_case{"--1", false, 0, 0},
        number_case{"-e1", false, 0, 0},
        number_case{"-Infinity", false, 0, 0},
        number_case{"Infinity", false, 0, 0},
        number_case{"NaN", false, 0, 0},
        number_case{"-nan", false, 0, 0}));

// Inside an array the characters the conversion left over are an error.
TEST(NumberInArray, LeftoverCharactersFail) {
    for (const char *text : {"[1e]", "[1.5.6]", "[12-3]", "[0x10]", "[-]", "[+1]", "[.5]", "[1e+]"}) {
        EXPECT_EQ(parse(text), nullptr) << text;
    }
    for (const char *text : {"[1.]", "[-.5]", "[007]", "[1.e3]", "[-0]"}) {
        EXPECT_NE(parse(text), nullptr) << text;
    }
}

// At most 63 characters of a number are converted.
TEST(NumberLength, SixtyThreeCharactersAtMost) {
    const std::string digits63 = "1" + std::string(62, '0');  // 10^62
    const std::string digits64 = digits63 + "0";

    tree root = parse("[" + digits63 + "]");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->child->valuedouble, 1e62L);

    // One more character: the conversion stops after 63, the array sees a '0'.
    EXPECT_EQ(parse("[" + digits64 + "]"), nullptr);
    EXPECT_EQ(parse("{\"size\":" + digits64 + "}"), nullptr);

    // At the top level the leftover is ignored: the value is the first 63.
    root = parse(digits64);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->valuedouble, 1e62L);

    // 2^64 - 1 padded with leading zeros to exactly 63 characters still passes.
    const std::string padded = std::string(63 - 20, '0') + "18446744073709551615";
    root = parse("[" + padded + "]");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->child->valuedouble, static_cast<long double>(UINT64_MAX));
    EXPECT_EQ(parse("[0" + padded + "]"), nullptr);
}

// Every 64-bit value written as a plain integer, with a point or with an
// exponent, arrives bit-exact (a sweep over values double cannot hold).
TEST(NumberExactness, SixtyFourBitIntegersRoundTrip) {
    std::uint64_t v = 1;
    for (int i = 0; i < 2000; i++) {
        v = v * 6364136223846793005ULL + 1442695040888963407ULL;
        std::string negative(1, '-');
        negative += std::to_string(v >> 1);
        for (const std::string &text : {std::to_string(v), std::to_string(v) + ".0", std::to_string(v) + "e0", negative}) {
            tree root = parse("[" + text + "]");
            ASSERT_NE(root, nullptr) << text;
            const long double expected =
                text[0] == '-' ? -static_cast<long double>(v >> 1) : static_cast<long double>(v);
            ASSERT_EQ(root->child->valuedouble, expected) << text;
        }
    }
}

}  // namespace
}  // namespace tcfix::json::test
