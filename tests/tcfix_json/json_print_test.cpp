// Printing: numbers, strings, the formatted and compact layouts, the three
// kinds of output buffer, what cannot be printed, and the nesting bound.
#include <gtest/gtest.h>

#include <cmath>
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

TEST_P(NumberPrinting, FifteenOrSeventeenDigits) {
    const number_case &c = GetParam();
    tree number(cJSON_CreateNumber(c.value));
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(print(number.get()), c.text);
    EXPECT_EQ(print(number.get(), true), c.text);
    EXPECT_LE(std::strlen(c.text), 25u);
}

constexpr long double two_64_less_1 = 18446744073709551615.0L;

INSTANTIATE_TEST_SUITE_P(
    Table, NumberPrinting,
    ::testing::Values(
        number_case{"zero", 0.0L, "0"},
        number_case{"negative_zero", -0.0L, "-0"},
        number_case{"one", 1.0L, "1"},
        number_case{"hundred", 100.0L, "100"},
        number_case{"one_and_a_half", 1.5L, "1.5"},
        number_case{"fifteen_digits", 123456789012345.0L, "123456789012345"},
        number_case{"e15", 1e15L, "1e+15"},
        number_case{"e21", 1e21L, "1e+21"},
        // Long double 0.1 and -7.9 are not doubles: 15 digits read back as
        // another value, and 17 digits with trailing zeros cut give the same text.
        number_case{"tenth", 0.1L, "0.1"},
        number_case{"minus_seven_nine", -7.9L, "-7.9"},
        number_case{"third", 1.0L / 3.0L, "0.33333333333333333"},
        // 2^53 + 1 needs its 16th digit; 2^64 - 1 needs more than 17 and loses them.
        number_case{"two_53_plus_1", 9007199254740993.0L, "9007199254740993"},
        number_case{"two_64_less_1", two_64_less_1, "1.8446744073709552e+19"},
        number_case{"eighteen_digits", 123456789012345678.0L, "1.2345678901234568e+17"},
        number_case{"int_min", -2147483648.0L, "-2147483648"},
        // Beyond double precision's range, still finite in extended precision.
        number_case{"e400", 1e400L, "1e+400"},
        number_case{"largest", std::numeric_limits<long double>::max(), "1.1897314953572318e+4932"},
        number_case{"most_negative", -std::numeric_limits<long double>::max(), "-1.1897314953572318e+4932"},
        number_case{"smallest_subnormal", std::numeric_limits<long double>::denorm_min(), "3.6451995318824746e-4951"},
        number_case{"infinity", std::numeric_limits<long double>::infinity(), "null"},
        number_case{"minus_infinity", -std::numeric_limits<long double>::infinity(), "null"},
        number_case{"not_a_number", std::numeric_limits<long double>::quiet_NaN(), "null"}));

TEST(NumberPrinting, TwoToThe64Less1LosesItsExactness) {
    tree root = parse("[18446744073709551615]");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->child->valuedouble, two_64_less_1);
    const std::string text = print(root.get());
    EXPECT_EQ(text, "[1.8446744073709552e+19]");
    tree again = parse(text);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->child->valuedouble, two_64_less_1);
    EXPECT_FALSE(cJSON_Compare(root.get(), again.get(), 1));
    // Below 10^17 every integer survives the trip.
    tree exact = parse("[99999999999999999,9007199254740993,-123456789012345]");
    ASSERT_NE(exact, nullptr);
    tree exact_again = parse(print(exact.get()));
    EXPECT_TRUE(cJSON_Compare(exact.get(), exact_again.get(), 1)) << print(exact.get());
}

struct string_case {
    const char *name;
    std::string value;
    const char *text;
};

std::ostream &operator<<(std::ostream &os, const string_case &c) { return os << c.name; }

class StringPrinting : public ::testing::TestWithParam<string_case> {};

TEST_P(StringPrinting, EscapesAndBytes) {
    const string_case &c = GetParam();
    tree string(cJSON_CreateString(c.value.c_str()));
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(print(string.get()), c.text);
    // Keys print by the same rules.
    tree object(cJSON_CreateObject());
    ASSERT_TRUE(cJSON_AddItemToObject(object.get(), c.value.c_str(), cJSON_CreateNull()));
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

TEST(StringPrinting, MissingTextPrintsTwoQuotes) {
    tree string(cJSON_CreateString("x"));
    cJSON_free(string->valuestring);
    string->valuestring = nullptr;
    EXPECT_EQ(print(string.get()), R"("")");
    tree keyless(cJSON_CreateObject());
    cJSON_AddItemToArray(keyless.get(), cJSON_CreateTrue());  // a member without a key
    EXPECT_EQ(print(keyless.get()), R"({"":true})");
}

const char *const document = R"({"a":1,"b":[1,2,{"c":null,"d":[]}],"e":{},"f":"x","g":[[true,false]]})";

TEST(Layout, CompactIsTheDocumentWithoutSpace) {
    tree root = parse(std::string(" \n") + document + "\t");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(print(root.get()), document);
}

TEST(Layout, FormattedUsesLineEndsAndOneTabPerLevel) {
    tree root = parse(document);
    ASSERT_NE(root, nullptr);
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
    tree scalars = parse("[1,\"a\",null]");
    EXPECT_EQ(print(scalars.get(), true), "[1, \"a\", null]");
    tree empty = parse("{}");
    EXPECT_EQ(print(empty.get(), true), "{\n}");
    // Both layouts read back as the same tree.
    tree formatted = parse(print(root.get(), true));
    EXPECT_TRUE(cJSON_Compare(root.get(), formatted.get(), 1));
}

TEST(Layout, RawTextIsCopiedUnchanged) {
    tree root(cJSON_CreateObject());
    ASSERT_NE(cJSON_AddRawToObject(root.get(), "raw", "[1, 2,3 ]"), nullptr);
    ASSERT_NE(cJSON_AddRawToObject(root.get(), "empty", ""), nullptr);
    EXPECT_EQ(print(root.get()), R"({"raw":[1, 2,3 ],"empty":})");
}

TEST(Layout, UnprintableNodesFailThePrint) {
    tree invalid(cJSON_CreateArray());
    cJSON *hollow = cJSON_CreateNull();
    hollow->type = kind_invalid;
    cJSON_AddItemToArray(invalid.get(), hollow);
    EXPECT_EQ(print(invalid.get()), "<none>");

    tree raw(cJSON_CreateRaw("1"));
    cJSON_free(raw->valuestring);
    raw->valuestring = nullptr;
    EXPECT_EQ(print(raw.get()), "<none>");

    tree unknown(cJSON_CreateNull());
    unknown->type = 3;
    EXPECT_EQ(print(unknown.get()), "<none>");
    EXPECT_EQ(cJSON_Print(nullptr), nullptr);
    EXPECT_EQ(cJSON_PrintUnformatted(nullptr), nullptr);
}

TEST(Layout, ReferencesPrintWhatTheyShare) {
    tree shared = parse(R"({"k":[1,2]})");
    tree root(cJSON_CreateArray());
    ASSERT_TRUE(cJSON_AddItemReferenceToArray(root.get(), cJSON_GetObjectItem(shared.get(), "k")));
    cJSON_AddItemToArray(root.get(), cJSON_CreateStringReference("text"));
    cJSON_AddItemToArray(root.get(), cJSON_CreateObjectReference(shared->child));
    EXPECT_EQ(print(root.get()), R"([[1,2],"text",{"k":[1,2]}])");
    root.reset();
    EXPECT_EQ(print(shared.get()), R"({"k":[1,2]})");  // untouched by deleting the references
}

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

TEST(Buffers, PreallocatedNeverGrowsAndNeverWritesPastItsEnd) {
    tree root = parse(document);
    const std::size_t needed = std::strlen(document) + 1;
    std::string area(needed + 16, '#');
    EXPECT_TRUE(cJSON_PrintPreallocated(root.get(), area.data(), static_cast<int>(needed), 0));
    EXPECT_STREQ(area.c_str(), document);
    EXPECT_EQ(area.substr(needed), std::string(16, '#'));
    // One byte short, for every length below: fails, and the bytes behind stay.
    for (std::size_t length = 0; length < needed; length++) {
        std::string small(needed + 16, '#');
        EXPECT_FALSE(cJSON_PrintPreallocated(root.get(), small.data(), static_cast<int>(length), 0)) << length;
        EXPECT_EQ(small.substr(length), std::string(needed + 16 - length, '#')) << length;
    }
    const std::string formatted = print(root.get(), true);
    std::string large(formatted.size() + 1, '#');
    EXPECT_TRUE(cJSON_PrintPreallocated(root.get(), large.data(), static_cast<int>(large.size()), 1));
    EXPECT_EQ(std::string(large.c_str()), formatted);
    EXPECT_FALSE(cJSON_PrintPreallocated(root.get(), large.data(), static_cast<int>(formatted.size()), 1));
    EXPECT_FALSE(cJSON_PrintPreallocated(root.get(), nullptr, 100, 0));
    EXPECT_FALSE(cJSON_PrintPreallocated(root.get(), large.data(), -1, 0));
}

TEST(Nesting, PrintsWhatTheParserNestsAndNoDeeper) {
    tree limit = nested_arrays(1000);
    const std::string text = print(limit.get());
    EXPECT_EQ(text, std::string(1000, '[') + "1" + std::string(1000, ']'));
    EXPECT_NE(parse(text), nullptr);
    EXPECT_EQ(print(limit.get(), true).size(), text.size());

    tree deeper = nested_arrays(1001);
    EXPECT_EQ(print(deeper.get()), "<none>");
    EXPECT_EQ(print(deeper.get(), true), "<none>");
    char area[4096];
    EXPECT_FALSE(cJSON_PrintPreallocated(deeper.get(), area, sizeof(area), 0));
    tree far_deeper = nested_arrays(300000);
    EXPECT_EQ(print(far_deeper.get()), "<none>");
}

TEST(Nesting, TreeThatReferencesItselfFailsInsteadOfLooping) {
    tree root = parse("[1]");
    ASSERT_TRUE(cJSON_AddItemReferenceToArray(root.get(), root.get()));
    // The reference shares the list it sits in: [1, [1, [1, ...]]].
    EXPECT_EQ(print(root.get()), "<none>");
    EXPECT_EQ(cJSON_Duplicate(root.get(), 1), nullptr);
    tree other = parse("[1]");
    ASSERT_TRUE(cJSON_AddItemReferenceToArray(other.get(), other.get()));
    EXPECT_FALSE(cJSON_Compare(root.get(), other.get(), 1));
}

TEST(Version, IsOneSevenSix) { EXPECT_STREQ(cJSON_Version(), "1.7.6"); }

}  // namespace
}  // namespace tcfix::json::test
