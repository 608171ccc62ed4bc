// Documents as a whole: whitespace, byte-order mark, what follows the value,
// literals, arrays and objects, nesting, long lists, lookups and the error place.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "json_tree.h"

namespace tcfix::json::test {
namespace {

struct doc_case {
    const char *name;
    std::string text;
    bool accepted;
    std::int32_t kind;  // of the root, when accepted
};

std::ostream &operator<<(std::ostream &os, const doc_case &c) { return os << c.name; }

class Document : public ::testing::TestWithParam<doc_case> {};

TEST_P(Document, ParsesOrFails) {
    const doc_case &c = GetParam();
    tree root = parse(c.text);
    if (!c.accepted) {
        EXPECT_EQ(root, nullptr);
        return;
    }
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->type, c.kind);
}

const std::string bom = "\xEF\xBB\xBF";

INSTANTIATE_TEST_SUITE_P(
    Table, Document,
    ::testing::Values(
        doc_case{"empty", "", false, 0},
        doc_case{"whitespace_only", " \t\r\n", false, 0},
        doc_case{"bom_only", bom, false, 0},
        doc_case{"bom_then_object", bom + "{}", true, kind_object},
        doc_case{"bom_then_digit", bom + "1", true, kind_number},
        doc_case{"bom_then_space_object", bom + " {} ", true, kind_object},
        doc_case{"bom_twice", bom + bom + "{}", false, 0},
        doc_case{"bom_after_space", " " + bom + "{}", false, 0},
        // Every byte from 0x01 to 0x20 is whitespace, wherever whitespace may be.
        doc_case{"control_bytes_as_whitespace", "\x01\x0B\x0C\x1F[\x02" "1\x1E,\x7" "2\x1F]\x10", true, kind_array},
        doc_case{"form_feed_in_object", "{\f\"a\"\f:\f1\f}", true, kind_object},
        doc_case{"del_is_not_whitespace", "\x7F" "1", false, 0},
        doc_case{"nbsp_is_not_whitespace", "\xC2\xA0" "1", false, 0},
        // Anything after the first complete value is ignored.
        doc_case{"object_then_text", "{} trailing text", true, kind_object},
        doc_case{"array_then_bracket", "[1]]", true, kind_array},
        doc_case{"two_values", "1 2", true, kind_number},
        doc_case{"null_then_letters", "nullx", true, kind_null},
        doc_case{"true_then_letters", "trueish", true, kind_true},
        // A NUL byte ends the text.
        doc_case{"nul_after_value", std::string("[1]\0garbage", 11), true, kind_array},
        doc_case{"nul_inside_array", std::string("[1,\0" "2]", 6), false, 0},
        // Literals are lower case and complete.
        doc_case{"null", "null", true, kind_null},
        doc_case{"false", "false", true, kind_false},
        doc_case{"true", "true", true, kind_true},
        doc_case{"True", "True", false, 0},
        doc_case{"NULL", "NULL", false, 0},
        doc_case{"False", "False", false, 0},
        doc_case{"nul", "nul", false, 0},
        doc_case{"fals", "fals", false, 0},
        doc_case{"letters_inside_array", "[nullx]", false, 0},
        // Separators.
        doc_case{"empty_array", "[ ]", true, kind_array},
        doc_case{"empty_object", "{ }", true, kind_object},
        doc_case{"trailing_comma_array", "[1,]", false, 0},
        doc_case{"trailing_comma_object", "{\"a\":1,}", false, 0},
        doc_case{"leading_comma", "[,1]", false, 0},
        doc_case{"missing_comma", "[1 2]", false, 0},
        doc_case{"missing_colon", "{\"a\" 1}", false, 0},
        doc_case{"missing_value", "{\"a\":}", false, 0},
        doc_case{"unclosed_array", "[1,2", false, 0},
        doc_case{"unclosed_object", "{\"a\":1", false, 0},
        doc_case{"unclosed_empty_array", "[", false, 0},
        doc_case{"mismatched_close", "[1}", false, 0},
        doc_case{"single_quotes", "['a']", false, 0},
        doc_case{"comment", "[1/*c*/]", false, 0}));

std::string nested(std::size_t depth, const char *open, const char *close) {
    std::string text;
    for (std::size_t i = 0; i < depth; i++) {
        text += open;
    }
    text += "1";
    for (std::size_t i = 0; i < depth; i++) {
        text += close;
    }
    return text;
}

TEST(Nesting, ThousandLevelsParseAndOneMoreFails) {
    EXPECT_NE(parse(nested(1000, "[", "]")), nullptr);
    EXPECT_EQ(parse(nested(1001, "[", "]")), nullptr);
    EXPECT_NE(parse(nested(1000, "{\"k\":", "}")), nullptr);
    EXPECT_EQ(parse(nested(1001, "{\"k\":", "}")), nullptr);
    // Arrays and objects count together.
    EXPECT_NE(parse(nested(500, "[{\"k\":", "}]")), nullptr);
    EXPECT_EQ(parse(std::string("[") + nested(500, "[{\"k\":", "}]") + "]"), nullptr);
    // The count goes down again when a level closes: many siblings at the limit.
    std::string wide = "[";
    for (int i = 0; i < 50; i++) {
        wide += nested(999, "[", "]") + ",";
    }
    wide += "0]";
    EXPECT_NE(parse(wide), nullptr);
}

TEST(Nesting, HundredThousandOpenBracketsFailCleanly) {
    EXPECT_EQ(parse(std::string(100000, '[')), nullptr);
    EXPECT_EQ(parse(std::string(100000, '{')), nullptr);
    std::string mixed;
    for (int i = 0; i < 50000; i++) {
        mixed += "[{\"a\":";
    }
    EXPECT_EQ(parse(mixed), nullptr);
}

// A deep tree is freed without recursion (the parser allows 1000 levels; the
// deleter must not care how the tree came to be).
TEST(Deletion, DeepAndLongTreesNeverRecurse) {
    tree root = parse(nested(1000, "[", "]"));
    ASSERT_NE(root, nullptr);
    // Hang further levels below the innermost array by hand: 200,000 levels.
    cJSON *inner = root.get();
    while (inner->child != nullptr && cJSON_IsArray(inner->child)) {
        inner = inner->child;
    }
    for (int i = 0; i < 200000; i++) {
        auto *level = static_cast<cJSON *>(cJSON_malloc(sizeof(cJSON)));
        ASSERT_NE(level, nullptr);
        std::memset(level, 0, sizeof(cJSON));
        level->type = kind_array;
        level->child = inner->child;
        inner->child = level;
    }
    root.reset();  // LeakSanitizer checks that everything went
}

TEST(LongArray, MillionElements) {
    std::string text = "[";
    for (int i = 0; i < 1000000; i++) {
        text += std::to_string(i);
        text += ',';
    }
    text += "{\"last\":true}]";
    tree root = parse(text);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(cJSON_GetArraySize(root.get()), 1000001);
    // Walk once along next, checking the back links too.
    const cJSON *prev = nullptr;
    long long expected = 0;
    const cJSON *e = root->child;
    for (; e->next != nullptr; prev = e, e = e->next, expected++) {
        ASSERT_EQ(e->prev, prev);
        ASSERT_EQ(e->valuedouble, static_cast<long double>(expected));
    }
    EXPECT_EQ(expected, 1000000);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(e, "last")));
    EXPECT_EQ(cJSON_GetArrayItem(root.get(), 999999)->valueint, 999999);
    EXPECT_EQ(cJSON_GetArrayItem(root.get(), 1000001), nullptr);

    // A long list that fails near its end frees all that was made.
    text.back() = ',';
    EXPECT_EQ(parse(text), nullptr);
}

TEST(Lookup, IgnoresAsciiCaseAndFirstMatchWins) {
    tree root = parse(R"({"BI_USE":1,"Size":2,"size":3,"size":4,"\u00c9t\u00c9":5,"x":{"Inner":6}})");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(root.get()), 6);  // duplicates all stay
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "bi_use")->valueint, 1);
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "Bi_Use")->valueint, 1);
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "size")->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "SIZE")->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "bi_us"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "bi_use_"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), ""), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "inner"), nullptr);  // members only, not deeper
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "X"), "inner")->valueint, 6);
    // Bytes from 0x80 up must match exactly: U+00C9 is not folded to U+00E9,
    // neither as UTF-8 nor as a Latin-1 byte.
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "\xC3\x89t\xC3\x89")->valueint, 5);
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "\xC3\xA9t\xC3\xA9"), nullptr);
    tree latin1 = parse("{\"\xC9\":1}");
    ASSERT_NE(latin1, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(latin1.get(), "\xE9"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(latin1.get(), "\xC9")->valueint, 1);
    // Bytes differing only in bit 5 above 0x7F stay apart too.
    tree high = parse("{\"\xDA\":1,\"\xFA\":2}");
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(high.get(), "\xFA")->valueint, 2);
    // '@' and '`', '[' and '{' differ from letters by bit 5 as well.
    tree punct = parse(R"({"@":1,"[":2})");
    ASSERT_NE(punct, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(punct.get(), "`"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(punct.get(), "{"), nullptr);
}

TEST(Lookup, NoneAndWrongKindsAnswerNone) {
    tree array = parse(R"([1,"a",{"a":1}])");
    tree number = parse("5");
    tree object = parse(R"({"a":1,"b":[],"c":{}})");
    ASSERT_TRUE(array && number && object);
    EXPECT_EQ(cJSON_GetObjectItem(array.get(), "a"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(number.get(), "a"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(nullptr, "a"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(object.get(), nullptr), nullptr);
    EXPECT_EQ(cJSON_GetArraySize(object.get()), 3);
    EXPECT_EQ(cJSON_GetArraySize(number.get()), 0);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(object.get(), "b")), 0);
    EXPECT_EQ(cJSON_GetArraySize(nullptr), 0);
    EXPECT_EQ(cJSON_GetArrayItem(array.get(), -1), nullptr);
    EXPECT_EQ(cJSON_GetArrayItem(array.get(), 3), nullptr);
    EXPECT_EQ(cJSON_GetArrayItem(nullptr, 0), nullptr);
    EXPECT_EQ(cJSON_GetStringValue(cJSON_GetArrayItem(array.get(), 1)), std::string("a"));
    EXPECT_EQ(cJSON_GetStringValue(cJSON_GetArrayItem(array.get(), 0)), nullptr);
    EXPECT_EQ(cJSON_GetStringValue(nullptr), nullptr);
    // Member of an object reached by index, as the repair parsers walk lists.
    EXPECT_EQ(cJSON_GetArrayItem(object.get(), 2)->string, std::string("c"));
    // Array elements carry no key.
    EXPECT_EQ(cJSON_GetArrayItem(array.get(), 0)->string, nullptr);
}

TEST(KindTests, EachKindAnswersOnlyItsTest) {
    tree root = parse(R"([false,true,null,1,"s",[],{}])");
    ASSERT_NE(root, nullptr);
    using test_fn = cJSON_bool (*)(const cJSON *);
    const test_fn tests[] = {cJSON_IsFalse, cJSON_IsTrue, cJSON_IsNull, cJSON_IsNumber,
                             cJSON_IsString, cJSON_IsArray, cJSON_IsObject};
    for (int i = 0; i < 7; i++) {
        const cJSON *item = cJSON_GetArrayItem(root.get(), i);
        for (int t = 0; t < 7; t++) {
            EXPECT_EQ(tests[t](item), i == t ? 1 : 0) << "item " << i << " test " << t;
        }
        EXPECT_EQ(cJSON_IsBool(item), i < 2 ? 1 : 0) << i;
        EXPECT_EQ(cJSON_IsRaw(item), 0);
        EXPECT_EQ(cJSON_IsInvalid(item), 0);
        EXPECT_EQ(item->valueint, i == 1 || i == 3 ? 1 : 0) << i;
        EXPECT_EQ(item->type & (flag_reference | flag_const_key), 0);
    }
    for (test_fn t : tests) {
        EXPECT_EQ(t(nullptr), 0);
    }
    EXPECT_EQ(cJSON_IsBool(nullptr), 0);
    cJSON fresh{};
    EXPECT_EQ(cJSON_IsInvalid(&fresh), 1);
    EXPECT_EQ(cJSON_IsInvalid(nullptr), 0);
}

struct error_case {
    const char *text;
    std::size_t position;
};

TEST(ErrorPlace, PointsAtTheFailure) {
    const error_case cases[] = {
        {"[1,2,x]", 5},
        {"[1 2]", 3},
        {"{\"a\" 1}", 5},
        {"[1,2", 4},           // ran into the end: the NUL's place
        {"", 0},
        {"   ", 3},
        {"[\"ab\\x\"]", 4},    // where copying stopped: at the bad escape
        {"[\"abc", 2},         // no closing quote: just after the opening one
        {"nul", 0},
    };
    for (const error_case &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(cJSON_ParseWithOpts(c.text, &end, 0), nullptr) << c.text;
        EXPECT_EQ(cJSON_GetErrorPosition(), c.position) << c.text;
        EXPECT_EQ(end, c.text + c.position) << c.text;
        ASSERT_NE(cJSON_GetErrorPtr(), nullptr);
        EXPECT_STREQ(cJSON_GetErrorPtr(), c.text + c.position);
    }
}

TEST(ErrorPlace, OutlivesTheFailedText) {
    // The repair loader frees its text right after parsing; the error text
    // must not point into it (AddressSanitizer reports a read of freed memory).
    const std::string source = "{\"size\": 12, \"uuid\": oops, \"padding\": \"" + std::string(200, 'p') + "\"}";
    auto text = std::make_unique<char[]>(source.size() + 1);
    std::memcpy(text.get(), source.c_str(), source.size() + 1);
    EXPECT_EQ(cJSON_Parse(text.get()), nullptr);
    text.reset();
    const char *error = cJSON_GetErrorPtr();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(cJSON_GetErrorPosition(), source.find("oops"));
    EXPECT_EQ(std::string(error), source.substr(source.find("oops"), error_context_size - 1));
}

TEST(ErrorPlace, ResetByEveryParse) {
    EXPECT_EQ(parse("[x"), nullptr);
    EXPECT_NE(cJSON_GetErrorPtr(), nullptr);
    EXPECT_NE(parse("[1]"), nullptr);
    EXPECT_EQ(cJSON_GetErrorPtr(), nullptr);
    EXPECT_EQ(cJSON_GetErrorPosition(), 0u);
    EXPECT_EQ(parse("[x"), nullptr);
    EXPECT_EQ(cJSON_Parse(nullptr), nullptr);  // no text: fails with the record reset
    EXPECT_EQ(cJSON_GetErrorPtr(), nullptr);
}

TEST(ParseOptions, EndPointerAndEndCheck) {
    const char *text = "{\"a\":[1,2]}  \t\n";
    const char *end = nullptr;
    tree root(cJSON_ParseWithOpts(text, &end, 1));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(end, text + std::strlen(text));  // the end check stepped over the whitespace
    root.reset(cJSON_ParseWithOpts(text, &end, 0));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(end, text + 11);  // just after the value

    const char *trailing = "{\"a\":1} x";
    root.reset(cJSON_ParseWithOpts(trailing, &end, 1));
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(end, trailing + 8);
    root.reset(cJSON_ParseWithOpts(trailing, &end, 0));
    EXPECT_NE(root, nullptr);
    EXPECT_EQ(end, trailing + 7);

    // With the end check a number may not be cut after 63 characters.
    const std::string long_number(64, '1');
    EXPECT_NE(tree(cJSON_ParseWithOpts(long_number.c_str(), nullptr, 0)), nullptr);
    EXPECT_EQ(tree(cJSON_ParseWithOpts(long_number.c_str(), nullptr, 1)), nullptr);
}

}  // namespace
}  // namespace tcfix::json::test
