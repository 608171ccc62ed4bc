// Printing: numbers and their trip back through the reader, strings, the
// formatted and compact layouts, the three kinds of output buffer, what
// cannot be printed, and the nesting bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "json_tree.h"

namespace tcfix::json::test {
namespace {

struct number_case {
    const char *name;
    long double value;
    const char *text;
};

std::ostream &operator<<(std::ostream &os, const number_case &c) { return os << c.name; }

class NumberPrinting : public ::testing::TestWithParam<number_case> {};

TEST_P(NumberPrinting, PrintfTextWhereItReadsBackElseExact) {
    const number_case &c = GetParam();
    tree number(cJSON_CreateNumber(c.value));
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(print(number.get()), c.text);
    EXPECT_EQ(print(number.get(), true), c.text);
}

// Exactly 2^64 - 1. The 64-bit significand of the 80-bit long double holds it, so the table and
// the oracle below can use it as a bound with no rounding.
constexpr long double two_64_less_1 = 18446744073709551615.0L;

// Texts checked against exact decimal arithmetic on the 80-bit values.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberPrinting,
    ::testing::Values(
        number_case{"zero", 0.0L, "0"},
        number_case{"negative_zero", -0.0L, "-0"},
        number_case{"one", 1.0L, "1"},
        number_case{"hundred", 100.0L, "100"},
        number_case{"one_and_a_half", 1.5L, "1.5"},
        number_case{"fifteen_digits", 123456789012345.0L, "123456789012345"},
        // "%1.15Lg" where it reads back, then "%1.17Lg": whole numbers with an
        // exponent from 16 digits on, or as integers where 17 digits need none.
        number_case{"e15", 1e15L, "1e+15"},
        number_case{"minus_e15", -1e15L, "-1e+15"},
        number_case{"e19", 1e19L, "1e+19"},
        number_case{"fifteen_significant_of_sixteen", 1.5e15L, "1.5e+15"},
        number_case{"fifteen_significant_of_eighteen", 123456789012345000.0L, "1.23456789012345e+17"},
        number_case{"sixteen_digits", 1234567890123456.0L, "1234567890123456"},
        number_case{"e15_plus_1", 1000000000000001.0L, "1000000000000001"},
        number_case{"seventeen_digits", -12345678901234567.0L, "-12345678901234567"},
        number_case{"seventeen_significant_of_nineteen", 1234567890123456700.0L, "1.2345678901234567e+18"},
        number_case{"sixteen_significant_of_twenty", 12345678901234560000.0L, "1.234567890123456e+19"},
        number_case{"sixteen_digit_fraction", 0.1234567890123456L, "0.1234567890123456"},
        number_case{"seventeen_digit_fraction", 1.2345678901234567L, "1.2345678901234567"},
        // Where neither reads back, whole numbers of the 64-bit ranges print as
        // integers, other numbers with the fewest digits that read back.
        number_case{"two_64_less_1", two_64_less_1, "18446744073709551615"},
        number_case{"two_63", 0x1p63L, "9223372036854775808"},
        number_case{"int64_min", -0x1p63L, "-9223372036854775808"},
        number_case{"eighteen_digits", 123456789012345678.0L, "123456789012345678"},
        number_case{"int_min", -2147483648.0L, "-2147483648"},
        number_case{"two_64", 0x1p64L, "18446744073709551616"},
        number_case{"e21", 1e21L, "1e+21"},
        number_case{"int64_min_less_1", -0x1p63L - 1, "-9223372036854775809"},
        number_case{"two_63_less_half", 0x1p63L - 0.5L, "9223372036854775807.5"},
        // Long double 0.1 and -7.9 are not doubles; their shortest texts are short.
        number_case{"tenth", 0.1L, "0.1"},
        number_case{"minus_seven_nine", -7.9L, "-7.9"},
        number_case{"third", 1.0L / 3.0L, "0.33333333333333333334"},
        number_case{"one_ulp_above_one", 1.0L + 0x1p-63L, "1.0000000000000000001"},
        // A double widened keeps all of its binary digits, so its text is long.
        number_case{"double_tenth", static_cast<long double>(0.1), "0.10000000000000000555"},
        number_case{"float_tenth", static_cast<long double>(0.1f), "0.100000001490116119385"},
        number_case{"two_53_plus_1", 9007199254740993.0L, "9007199254740993"},
        // Beyond double precision's range, still finite in extended precision.
        number_case{"e400", 1e400L, "1e+400"},
        number_case{"largest", std::numeric_limits<long double>::max(), "1.189731495357231765e+4932"},
        number_case{"most_negative", -std::numeric_limits<long double>::max(), "-1.189731495357231765e+4932"},
        number_case{"below_largest", std::nextafter(std::numeric_limits<long double>::max(), 0.0L),
                    "1.18973149535723176496e+4932"},
        number_case{"smallest_subnormal", std::numeric_limits<long double>::denorm_min(), "3.64519953188247e-4951"},
        number_case{"infinity", std::numeric_limits<long double>::infinity(), "null"},
        number_case{"minus_infinity", -std::numeric_limits<long double>::infinity(), "null"},
        number_case{"not_a_number", std::numeric_limits<long double>::quiet_NaN(), "null"}));

// Printing a tree and reading the text again gives the same numbers, bit for
// bit (the sign of zero included), in both layouts, and the text is stable.
struct round_trip_case {
    // Label that gtest shows for the case.
    const char *name;
    long double value;
};

// Streams only the label, so gtest names a failing parameter by its name and not by the raw bytes
// of the long double.
std::ostream &operator<<(std::ostream &os, const round_trip_case &c) { return os << c.name; }

// Each value in the table below runs through two tests: a print-and-parse trip through a tree, and
// the printf rule that expect_printf_text_or_exact checks.
class NumberRoundTrip : public ::testing::TestWithParam<round_trip_case> {};

// Checks kind, value and sign one after another, because == treats 0 and -0 as equal and only the
// signbit comparison catches a lost minus on zero. An ASSERT in this void helper returns from the
// helper only, so the caller's later checks still run.
void expect_same_number(const cJSON *back, long double value, const std::string &text) {
    ASSERT_TRUE(cJSON_IsNumber(back)) << text;
    EXPECT_EQ(back->valuedouble, value) << text;
    EXPECT_EQ(std::signbit(back->valuedouble), std::signbit(value)) << text;
}

// The value appears as a member after a colon and twice in an array, once negated. The reader
// therefore meets it after a colon, after a bracket and after a comma, with both signs, in both
// layouts.
TEST_P(NumberRoundTrip, PrintedTreeReadsBackEqual) {
    const long double value = GetParam().value;
    tree root(cJSON_CreateObject());
    cJSON *list = cJSON_AddArrayToObject(root.get(), "list");
    ASSERT_TRUE(cJSON_AddItemToObject(root.get(), "n", cJSON_CreateNumber(value)));
    ASSERT_TRUE(cJSON_AddItemToArray(list, cJSON_CreateNumber(value)));
    ASSERT_TRUE(cJSON_AddItemToArray(list, cJSON_CreateNumber(-value)));
    // Compact layout first, then formatted; each text is parsed on its own.
    for (bool format : {false, true}) {
        const std::string text = print(root.get(), format);
        tree back = parse(text);
        ASSERT_NE(back, nullptr) << text;
        expect_same_number(cJSON_GetObjectItem(back.get(), "n"), value, text);
        const cJSON *back_list = cJSON_GetObjectItem(back.get(), "list");
        expect_same_number(cJSON_GetArrayItem(back_list, 0), value, text);
        expect_same_number(cJSON_GetArrayItem(back_list, 1), -value, text);
        // Besides the three numbers, the whole reparsed tree must match the built one: keys, order
        // and kinds.
        EXPECT_TRUE(cJSON_Compare(root.get(), back.get(), 1)) << text;
        // Printing the reparsed tree gives the very same text, so one trip through the reader
        // already reaches a fixed point.
        EXPECT_EQ(print(back.get(), format), text);
    }
}

// The text is what "%1.15Lg" gives where the reader turns that back into
// the number, else what "%1.17Lg" gives where that reads back. Only where
// neither does is it longer: a whole number of the 64-bit ranges with all its
// digits, any other number with every significant digit needed (the same
// value with one digit fewer, rounded to nearest, reads back as another).
bool reads_back_as(const char *text, long double value) {
    // True only when the text parses and yields a number exactly equal to value. A text that fails
    // to parse, or parses as another kind, counts as not reading back.
    tree back = parse(text);
    return back != nullptr && cJSON_IsNumber(back.get()) && back->valuedouble == value;
}

// Restates the printer's rule as an oracle, in the same order of stages. Each stage returns once
// it applies, so later stages see only the numbers that earlier ones could not print. Example:
// 0.1L gives "0.1" under %1.15Lg, which reads back as 0.1L, so "0.1" is the expected text.
void expect_printf_text_or_exact(long double value) {
    tree number(cJSON_CreateNumber(value));
    const std::string text = print(number.get());
    // Room for any %1.17Lg output: at most 17 digits plus sign, point, 'e', exponent sign and a
    // four-digit exponent.
    char shorter[64];
    std::snprintf(shorter, sizeof(shorter), "%1.15Lg", value);
    if (reads_back_as(shorter, value)) {
        EXPECT_EQ(text, shorter);
        return;
    }
    // Example: 1234567890123456.0L gives "1.23456789012346e+15" under %1.15Lg, which reads back as
    // another value. %1.17Lg gives "1234567890123456" with no exponent, because the exponent 15 is
    // below the precision 17.
    std::snprintf(shorter, sizeof(shorter), "%1.17Lg", value);
    if (reads_back_as(shorter, value)) {
        EXPECT_EQ(text, shorter);
        return;
    }
    // Beyond both printf forms the printed text must still parse back to the same value.
    EXPECT_TRUE(reads_back_as(text.c_str(), value)) << text;
    // Whole numbers from -2^63 up to 2^64 - 1 must print as plain integers. These bounds are
    // exactly where the long long or unsigned long long cast below is defined. Example: 2^64 - 1
    // gives "1.8446744073709552e+19" under %1.17Lg, which parses as a larger value, so it lands
    // here as "18446744073709551615".
    if (value == std::trunc(value) && value >= -0x1p63L && value <= two_64_less_1) {
        char integer[32];
        // Negatives go through long long, which reaches down to -2^63; the others go through
        // unsigned long long, which reaches up to 2^64 - 1. Each cast therefore stays in range.
        if (value < 0) {
            std::snprintf(integer, sizeof(integer), "%lld", static_cast<long long>(value));
        } else {
            std::snprintf(integer, sizeof(integer), "%llu", static_cast<unsigned long long>(value));
        }
        EXPECT_EQ(text, integer);
        return;
    }
    // Keeps only the digits of the mantissa part, before any 'e', so the sign, the point and the
    // exponent do not count.
    std::string digits;
    for (char c : text.substr(0, text.find('e'))) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    // Significant digits span from the first nonzero digit to the last. Example:
    // "0.33333333333333333334" gives the digit string "0" followed by 20 digits; first nonzero at
    // index 1, last at 20, so 20 significant.
    const std::size_t significant = digits.find_last_not_of('0') - digits.find_first_not_of('0') + 1;
    // Proves the text is minimal: rounding to one digit fewer must give a text that reads back as
    // another number. A single digit cannot be shortened, so that case is skipped.
    if (significant > 1) {
        // %.*Lg takes the precision as an int argument and rounds to nearest. Example: for 1/3 it
        // prints 19 digits, which reads back as a different long double.
        std::snprintf(shorter, sizeof(shorter), "%.*Lg", static_cast<int>(significant - 1), value);
        EXPECT_FALSE(reads_back_as(shorter, value)) << text << " " << shorter;
    }
}

// Same oracle applied to each value of the round-trip table.
TEST_P(NumberRoundTrip, PrintfTextUnlessNeitherReadsBack) { expect_printf_text_or_exact(GetParam().value); }

// Whole numbers take their text from their digits; a sweep over every length
// and every count of trailing zeros, both signs, and random values.
TEST(NumberPrinting, WholeNumbersFollowTheSameRule) {
    // Fixed seed, so the sweep and any failure it finds repeat from run to run.
    std::uint64_t state = 1;
    // Lengths up to 20, the digit count of 2^64 - 1. Zeros run below the length so the leading
    // digit stays nonzero: 8 draws for each pair, 1680 numbers in all.
    for (int length = 1; length <= 20; length++) {
        for (int zeros = 0; zeros < length; zeros++) {
            for (int round = 0; round < 8; round++) {
                // A 64-bit linear congruential step that wraps modulo 2^64 on the unsigned type.
                // Digits come from the high bits (state >> 33), because the low bits of such a
                // generator repeat with short periods.
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                // First digit is drawn from 1 to 9, so no number has a leading zero.
                std::string text = std::to_string(1 + (state >> 33) % 9);
                for (int i = 1; i < length; i++) {
                    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                    // The last `zeros` positions are '0'. Example: length 5 with zeros 2 ends in
                    // "00", as in "47100".
                    text += i >= length - zeros ? '0' : static_cast<char>('0' + (state >> 33) % 10);
                }
                // A 20-digit draw may exceed 2^64 - 1, and stoull would then throw out_of_range.
                // With equal lengths, string order is numeric order. Setting the first two digits
                // to "10" puts the number below the bound and keeps its trailing zeros.
                if (length == 20 && text > "18446744073709551615") {
                    text[0] = '1';
                    text[1] = '0';
                }
                // Any 64-bit unsigned value converts to the 64-bit-significand long double without
                // rounding.
                const long double value = static_cast<long double>(std::stoull(text));
                SCOPED_TRACE(text);
                expect_printf_text_or_exact(value);
                // Negatives are taken only down to -2^63, the lowest signed 64-bit value.
                if (value <= 0x1p63L) {
                    expect_printf_text_or_exact(-value);
                }
            }
        }
    }
    // 2000 random 64-bit patterns, each read once as unsigned and once as signed, so both 64-bit
    // ranges get values of full width.
    for (int i = 0; i < 2000; i++) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shifted xor folds high bits into the weaker low bits of the generator state.
        const std::uint64_t random = state ^ (state >> 29);
        SCOPED_TRACE(random);
        expect_printf_text_or_exact(static_cast<long double>(random));
        expect_printf_text_or_exact(static_cast<long double>(static_cast<std::int64_t>(random)));
    }
}

// And so do numbers with a fraction, of every precision: decimals of 1 to 20
// significant digits read as long double, and random long doubles.
TEST(NumberPrinting, FractionsFollowTheSameRule) {
    // Own seed, so this stream does not repeat the whole-number sweep.
    std::uint64_t state = 3;
    for (int i = 0; i < 2000; i++) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t random = state ^ (state >> 29);
        char decimal[64];
        // Mantissa in [1, 10): random >> 11 keeps 53 bits, and dividing by 2^53 gives [0, 1),
        // which is then scaled by 9 and shifted by 1. Precision random % 20 after the point gives
        // 1 to 20 significant digits.
        std::snprintf(decimal, sizeof(decimal), "%.*Le", static_cast<int>(random % 20),
                      1 + static_cast<long double>(random >> 11) / 0x1p53L * 9);
        // Keeps the text before 'e' and appends an exponent from -40 to 40, since (random >> 5) %
        // 81 runs from 0 to 80.
        const std::string text = std::string(decimal, std::strchr(decimal, 'e')) + "e" +
                                 std::to_string(static_cast<int>((random >> 5) % 81) - 40);
        // The value tested is whatever long double the reader makes of the decimal, so printer and
        // reader are checked against each other.
        tree read = parse(text);
        ASSERT_NE(read, nullptr);
        SCOPED_TRACE(text);
        expect_printf_text_or_exact(read->valuedouble);
        // A second value per round: an odd 64-bit significand, never zero, scaled by 2 to the
        // power -160 to 39. This gives long doubles whose low significand bit is set.
        expect_printf_text_or_exact(std::ldexp(static_cast<long double>(random | 1), static_cast<int>(random % 200) - 160));
    }
}

// Edges around 2^53, 2^63 and 2^64, values of 18 to 21 significant digits, the normal and
// subnormal limits, and doubles and floats widened to long double.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberRoundTrip,
    ::testing::Values(
        round_trip_case{"zero", 0.0L},
        round_trip_case{"one", 1.0L},
        round_trip_case{"two_64_less_1", two_64_less_1},
        round_trip_case{"two_64_less_2", two_64_less_1 - 1},
        round_trip_case{"two_64", 0x1p64L},
        round_trip_case{"two_64_plus_2", 0x1p64L + 2},
        round_trip_case{"two_63_less_1", 0x1p63L - 1},
        round_trip_case{"two_63", 0x1p63L},
        round_trip_case{"two_63_plus_1", 0x1p63L + 1},
        round_trip_case{"two_63_less_half", 0x1p63L - 0.5L},
        round_trip_case{"e19_plus_1", 10000000000000000001.0L},
        round_trip_case{"e19", 1e19L},
        round_trip_case{"eighteen_digits", 123456789012345678.0L},
        round_trip_case{"eighteen_digits_plus_1", 123456789012345679.0L},
        round_trip_case{"two_53_plus_1", 9007199254740993.0L},
        round_trip_case{"significant_18", 1.23456789012345678L},
        round_trip_case{"significant_19", 1.234567890123456789L},
        round_trip_case{"significant_20", 0.33333333333333333334L},
        round_trip_case{"significant_21", std::nextafter(std::numeric_limits<long double>::max(), 0.0L)},
        round_trip_case{"one_ulp_above_one", 1.0L + 0x1p-63L},
        round_trip_case{"one_ulp_below_one", 1.0L - 0x1p-64L},
        round_trip_case{"tenth", 0.1L},
        round_trip_case{"half", 0.5L},
        round_trip_case{"largest", std::numeric_limits<long double>::max()},
        round_trip_case{"smallest_normal", std::numeric_limits<long double>::min()},
        round_trip_case{"largest_subnormal",
                        std::nextafter(std::numeric_limits<long double>::min(), 0.0L)},
        round_trip_case{"smallest_subnormal", std::numeric_limits<long double>::denorm_min()},
        round_trip_case{"e400", 1e400L},
        round_trip_case{"e21", 1e21L},
        round_trip_case{"double_tenth", static_cast<long double>(0.1)},
        round_trip_case{"double_e300", static_cast<long double>(1e300)},
        round_trip_case{"double_smallest_subnormal", static_cast<long double>(5e-324)},
        round_trip_case{"double_largest", static_cast<long double>(std::numeric_limits<double>::max())},
        round_trip_case{"float_tenth", static_cast<long double>(0.1f)},
        round_trip_case{"float_largest", static_cast<long double>(std::numeric_limits<float>::max())}));

// Values that enter as double or float through the building functions keep
// the exact widened value through a print and a parse.
TEST(NumberRoundTrip, DoublesAndFloatsAddedByTheBuilders) {
    // Each double and float widens exactly, so the widened value is the one expected after the
    // trip.
    const double doubles[] = {0.1, 1e300, 5e-324, -2.75, 1.0 / 3.0};
    const float floats[] = {0.1f, 1e-7f, 3.4e38f};
    tree root(cJSON_CreateObject());
    // The five number members are added first. The walk from back->child below relies on them
    // being the object's first children, in this order.
    const char *const keys[] = {"d0", "d1", "d2", "d3", "d4"};
    for (int i = 0; i < 5; i++) {
        ASSERT_NE(cJSON_AddNumberToObject(root.get(), keys[i], doubles[i]), nullptr);
    }
    ASSERT_TRUE(cJSON_AddItemToObject(root.get(), "doubles", cJSON_CreateDoubleArray(doubles, 5)));
    ASSERT_TRUE(cJSON_AddItemToObject(root.get(), "floats", cJSON_CreateFloatArray(floats, 3)));
    // Created as 0, then set to 0.7 through the helper. The double 0.7 is expected back, widened.
    cJSON *set = cJSON_CreateNumber(0);
    cJSON_SetNumberHelper(set, 0.7);
    ASSERT_TRUE(cJSON_AddItemToObject(root.get(), "set", set));
    const std::string text = print(root.get());
    tree back = parse(text);
    ASSERT_NE(back, nullptr) << text;
    EXPECT_TRUE(cJSON_Compare(root.get(), back.get(), 1)) << text;
    // Printing and parsing keep member order, so the first five children are d0 to d4.
    const cJSON *member = back->child;
    for (double d : doubles) {
        EXPECT_EQ(member->valuedouble, static_cast<long double>(d)) << text;
        member = member->next;
    }
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetObjectItem(back.get(), "doubles"), i)->valuedouble,
                  static_cast<long double>(doubles[i]));
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetObjectItem(back.get(), "floats"), i)->valuedouble,
                  static_cast<long double>(floats[i]));
    }
    EXPECT_EQ(cJSON_GetObjectItem(back.get(), "set")->valuedouble, static_cast<long double>(0.7));
}

// Three 20-digit integers that a double cannot hold. The first is exactly 2^64 - 1, 10^19 + 1 also
// fits the 64-bit significand, and all come back as the same digits.
TEST(NumberRoundTrip, TwoToThe64Less1ReadsBackExactly) {
    tree root = parse("[18446744073709551615,-9223372036854775808,10000000000000000001]");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->child->valuedouble, two_64_less_1);
    const std::string text = print(root.get());
    // Whole numbers in the 64-bit ranges print as plain integers, so the text equals the input.
    EXPECT_EQ(text, "[18446744073709551615,-9223372036854775808,10000000000000000001]");
    tree again = parse(text);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->child->valuedouble, two_64_less_1);
    EXPECT_TRUE(cJSON_Compare(root.get(), again.get(), 1));
}

// Holds the string's bytes and the exact quoted text expected from the printer.
struct string_case {
    const char *name;
    std::string value;
    const char *text;
};

// Streams the label only, so gtest names a failing case by it.
std::ostream &operator<<(std::ostream &os, const string_case &c) { return os << c.name; }

// Fixture for the string table; each case is checked as a value, as a key and by reading back.
class StringPrinting : public ::testing::TestWithParam<string_case> {};

// One table checked three ways: the string as a value, the same bytes as a key, and the expected
// text parsed back to the original bytes.
TEST_P(StringPrinting, EscapesAndBytes) {
    const string_case &c = GetParam();
    // c_str passes the bytes up to the first NUL; no value in the table holds one.
    tree string(cJSON_CreateString(c.value.c_str()));
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(print(string.get()), c.text);
    // Keys print by the same rules.
    tree object(cJSON_CreateObject());
    ASSERT_TRUE(cJSON_AddItemToObject(object.get(), c.value.c_str(), cJSON_CreateNull()));
    // A key is printed with the same escaping as a value, followed here by the null member value.
    EXPECT_EQ(print(object.get()), std::string("{") + c.text + ":null}");
    // And the parser reads the text back to the same bytes.
    tree back = parse(c.text);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(cJSON_GetStringValue(back.get())), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StringPrinting,
    ::testing::Values(
        string_case{"empty", "", R"("")"},
        string_case{"plain", "sb_magic", R"("sb_magic")"},
        string_case{"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")"},
        string_case{"named_controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        string_case{"other_controls", "\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
        string_case{"slash_and_del_unchanged", "/\x7f", "\"/\x7f\""},
        string_case{"utf8_unchanged", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        string_case{"invalid_utf8_unchanged", "\xFF\x80", "\"\xFF\x80\""}));

// A string node whose text pointer is null prints as two quotes, and an object member without a
// key prints an empty key.
TEST(StringPrinting, MissingTextPrintsTwoQuotes) {
    tree string(cJSON_CreateString("x"));
    // The text is freed before the pointer is cleared, so the node is left with no text and
    // nothing leaks.
    cJSON_free(string->valuestring);
    string->valuestring = nullptr;
    EXPECT_EQ(print(string.get()), R"("")");
    tree keyless(cJSON_CreateObject());
    // Added through the array function, the member gets no key, yet the object still prints.
    cJSON_AddItemToArray(keyless.get(), cJSON_CreateTrue());  // a member without a key
    EXPECT_EQ(print(keyless.get()), R"({"":true})");
}

// Covers nested arrays and objects, empty containers, a string, numbers and all three literals in
// one text with no spaces.
const char *const document = R"({"a":1,"b":[1,2,{"c":null,"d":[]}],"e":{},"f":"x","g":[[true,false]]})";

TEST(Layout, CompactIsTheDocumentWithoutSpace) {
    // Leading and trailing whitespace is dropped. Since the document holds no spaces, the compact
    // print equals it byte for byte.
    tree root = parse(std::string(" \n") + document + "\t");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(print(root.get()), document);
}

TEST(Layout, FormattedUsesLineEndsAndOneTabPerLevel) {
    tree root = parse(document);
    ASSERT_NE(root, nullptr);
    // Object members go one per line, indented one tab per depth, with a tab after each colon.
    // Arrays stay on one line with ", " between elements. An object inside an array indents by its
    // own depth: three tabs inside b's object, two before its brace.
    EXPECT_EQ(print(root.get(), true),
              "{\n"
              "\t\"a\":\t1,\n"
              "\t\"b\":\t[1, 2, {\n"
              "\t\t\t\"c\":\tnull,\n"
              "\t\t\t\"d\":\t[]\n"
              "\t\t}],\n"
              "\t\"e\":\t{\n"
              "\t},\n"
              "\t\"f\":\t\"x\",\n"
              "\t\"g\":\t[[true, false]]\n"
              "}");
    // An array of scalars gets no line breaks, only ", " between elements.
    tree scalars = parse("[1,\"a\",null]");
    EXPECT_EQ(print(scalars.get(), true), "[1, \"a\", null]");
    tree empty = parse("{}");
    // An empty object still breaks its line, while an empty array prints as "[]".
    EXPECT_EQ(print(empty.get(), true), "{\n}");
    // Both layouts read back as the same tree.
    tree formatted = parse(print(root.get(), true));
    EXPECT_TRUE(cJSON_Compare(root.get(), formatted.get(), 1));
}

// Raw text goes out verbatim, spaces included. An empty raw value leaves nothing after its colon,
// so the output is not JSON.
TEST(Layout, RawTextIsCopiedUnchanged) {
    tree root(cJSON_CreateObject());
    ASSERT_NE(cJSON_AddRawToObject(root.get(), "raw", "[1, 2,3 ]"), nullptr);
    ASSERT_NE(cJSON_AddRawToObject(root.get(), "empty", ""), nullptr);
    EXPECT_EQ(print(root.get()), R"({"raw":[1, 2,3 ],"empty":})");
}

// Each unprintable node fails the whole print, even when nested in an array. A null root gives
// null from both plain print functions.
TEST(Layout, UnprintableNodesFailThePrint) {
    tree invalid(cJSON_CreateArray());
    cJSON *hollow = cJSON_CreateNull();
    // A node whose type is set to kind_invalid after creation, placed inside an array.
    hollow->type = kind_invalid;
    cJSON_AddItemToArray(invalid.get(), hollow);
    EXPECT_EQ(print(invalid.get()), "<none>");

    // A raw node with its text removed cannot be printed.
    tree raw(cJSON_CreateRaw("1"));
    cJSON_free(raw->valuestring);
    raw->valuestring = nullptr;
    EXPECT_EQ(print(raw.get()), "<none>");

    tree unknown(cJSON_CreateNull());
    // A type value that matches none of the printable kinds.
    unknown->type = 3;
    EXPECT_EQ(print(unknown.get()), "<none>");
    EXPECT_EQ(cJSON_Print(nullptr), nullptr);
    EXPECT_EQ(cJSON_PrintUnformatted(nullptr), nullptr);
}

// References print their target's content; deleting them leaves the target intact.
TEST(Layout, ReferencesPrintWhatTheyShare) {
    tree shared = parse(R"({"k":[1,2]})");
    tree root(cJSON_CreateArray());
    ASSERT_TRUE(cJSON_AddItemReferenceToArray(root.get(), cJSON_GetObjectItem(shared.get(), "k")));
    cJSON_AddItemToArray(root.get(), cJSON_CreateStringReference("text"));
    // The object reference takes the given member as the start of its own child list, so it prints
    // as an object holding "k".
    cJSON_AddItemToArray(root.get(), cJSON_CreateObjectReference(shared->child));
    EXPECT_EQ(print(root.get()), R"([[1,2],"text",{"k":[1,2]}])");
    // Deleting the array of references must not free or change what they point at.
    root.reset();
    EXPECT_EQ(print(shared.get()), R"({"k":[1,2]})");  // untouched by deleting the references
}

// Starting sizes from 0 to far above the text all give the same text as print, so the buffer grows
// as needed. A negative size or a null root gives null.
TEST(Buffers, BufferedGrowsFromAnySize) {
    tree root = parse(document);
    for (int prebuffer : {0, 1, 5, 256, 100000}) {
        printed text(cJSON_PrintBuffered(root.get(), prebuffer, 0));
        ASSERT_NE(text, nullptr) << prebuffer;
        EXPECT_STREQ(text.get(), document);
        printed formatted(cJSON_PrintBuffered(root.get(), prebuffer, 1));
        ASSERT_NE(formatted, nullptr);
        EXPECT_EQ(std::string(formatted.get()), print(root.get(), true));
    }
    EXPECT_EQ(cJSON_PrintBuffered(root.get(), -1, 0), nullptr);
    EXPECT_EQ(cJSON_PrintBuffered(nullptr, 10, 0), nullptr);
}

// The buffer size counts the terminating NUL. Exactly that size succeeds, every smaller size
// fails, and the 16 bytes after the given size are never written.
TEST(Buffers, PreallocatedNeverGrowsAndNeverWritesPastItsEnd) {
    tree root = parse(document);
    const std::size_t needed = std::strlen(document) + 1;
    std::string area(needed + 16, '#');
    // needed is strlen plus one for the NUL.
    EXPECT_TRUE(cJSON_PrintPreallocated(root.get(), area.data(), static_cast<int>(needed), 0));
    EXPECT_STREQ(area.c_str(), document);
    EXPECT_EQ(area.substr(needed), std::string(16, '#'));
    // One byte short, for every length below: fails, and the bytes behind stay.
    for (std::size_t length = 0; length < needed; length++) {
        std::string small(needed + 16, '#');
        EXPECT_FALSE(cJSON_PrintPreallocated(root.get(), small.data(), static_cast<int>(length), 0)) << length;
        // Only bytes from index `length` on are checked; bytes inside the given size may have been
        // written before the failure.
        EXPECT_EQ(small.substr(length), std::string(needed + 16 - length, '#')) << length;
    }
    const std::string formatted = print(root.get(), true);
    std::string large(formatted.size() + 1, '#');
    // The formatted text needs its size plus one byte for the NUL. Without that byte (next check
    // but one) the print fails.
    EXPECT_TRUE(cJSON_PrintPreallocated(root.get(), large.data(), static_cast<int>(large.size()), 1));
    EXPECT_EQ(std::string(large.c_str()), formatted);
    EXPECT_FALSE(cJSON_PrintPreallocated(root.get(), large.data(), static_cast<int>(formatted.size()), 1));
    // A null buffer and a negative size are both refused.
    EXPECT_FALSE(cJSON_PrintPreallocated(root.get(), nullptr, 100, 0));
    EXPECT_FALSE(cJSON_PrintPreallocated(root.get(), large.data(), -1, 0));
}

// The print bound matches the parser's 1000 levels: what the parser accepts prints, and one level
// more fails.
TEST(Nesting, PrintsWhatTheParserNestsAndNoDeeper) {
    tree limit = nested_arrays(1000);
    const std::string text = print(limit.get());
    EXPECT_EQ(text, std::string(1000, '[') + "1" + std::string(1000, ']'));
    EXPECT_NE(parse(text), nullptr);
    // Formatted arrays add ", " only between elements, and each level here has a single element,
    // so both layouts have the same length.
    EXPECT_EQ(print(limit.get(), true).size(), text.size());

    tree deeper = nested_arrays(1001);
    EXPECT_EQ(print(deeper.get()), "<none>");
    EXPECT_EQ(print(deeper.get(), true), "<none>");
    char area[4096];
    // 1001 levels need about 2004 bytes, well under 4096, so this failure comes from the depth and
    // not from lack of room.
    EXPECT_FALSE(cJSON_PrintPreallocated(deeper.get(), area, sizeof(area), 0));
    // Far beyond the bound the print still fails, the same way.
    tree far_deeper = nested_arrays(300000);
    EXPECT_EQ(print(far_deeper.get()), "<none>");
}

// The building functions refuse to make a tree that holds itself; one whose
// reference is pointed at its own list by hand still fails instead of looping.
tree referencing_itself() {
    // Root [1] gets an array reference with no target. Its child list then starts at root's first
    // element, whose next is the reference itself, which closes a cycle.
    tree root = parse("[1]");
    cJSON *reference = cJSON_CreateArrayReference(nullptr);
    EXPECT_TRUE(cJSON_AddItemToArray(root.get(), reference));
    reference->child = root->child;  // [1, [1, [1, ...]]]
    return root;
}

TEST(Nesting, TreeThatReferencesItselfFailsInsteadOfLooping) {
    tree root = referencing_itself();
    // Adding the root to its own list is refused by the builder.
    EXPECT_FALSE(cJSON_AddItemReferenceToArray(root.get(), root.get()));
    EXPECT_EQ(print(root.get()), "<none>");
    // Duplicating the cyclic tree yields null rather than running forever.
    EXPECT_EQ(cJSON_Duplicate(root.get(), 1), nullptr);
    // A second, separate cyclic tree, so comparing the two must also end.
    tree other = referencing_itself();
    EXPECT_FALSE(cJSON_Compare(root.get(), other.get(), 1));
}

// Pins the version string the library reports.
TEST(Version, IsOneSevenSix) { EXPECT_STREQ(cJSON_Version(), "1.7.6"); }

}  // namespace
}  // namespace tcfix::json::test
