// Strings: escapes, \u sequences and surrogate pairs, bytes kept as they
// stand, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json_tree.h"

namespace tcfix::json::test {
namespace {

struct string_case {
    const char *name;
    std::string json;       // the whole string literal, quotes included
    bool accepted;
    std::string expected;   // the bytes of valuestring up to its first NUL
};

std::ostream &operator<<(std::ostream &os, const string_case &c) { return os << c.name; }

class String : public ::testing::TestWithParam<string_case> {};

TEST_P(String, DecodesLiteral) {
    const string_case &c = GetParam();
    // Alone, and as an array element and a member value so the cursor after the
    // closing quote is checked too.
    for (const std::string &doc : {c.json, "[" + c.json + ",1]", "{\"k\":" + c.json + ",\"n\":1}"}) {
        tree root = parse(doc);
        if (!c.accepted) {
            EXPECT_EQ(root, nullptr) << doc;
            continue;
        }
        ASSERT_NE(root, nullptr) << doc;
        const cJSON *value = root.get();
        if (doc[0] == '[') {
            value = cJSON_GetArrayItem(root.get(), 0);
            ASSERT_EQ(cJSON_GetArraySize(root.get()), 2);
        } else if (doc[0] == '{') {
            value = cJSON_GetObjectItem(root.get(), "k");
            ASSERT_NE(cJSON_GetObjectItem(root.get(), "n"), nullptr);
        }
        ASSERT_TRUE(cJSON_IsString(value));
        EXPECT_EQ(std::string(cJSON_GetStringValue(value)), c.expected) << doc;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, String,
    ::testing::Values(
        string_case{"empty", R"("")", true, ""},
        string_case{"plain", R"("abc")", true, "abc"},
        string_case{"quote", R"("a\"b")", true, "a\"b"},
        string_case{"backslash", R"("a\\b")", true, "a\\b"},
        string_case{"slash", R"("a\/b")", true, "a/b"},
        string_case{"control_escapes", R"("\b\f\n\r\t")", true, "\b\f\n\r\t"},
        string_case{"escaped_backslash_before_quote", R"("\\")", true, "\\"},
        string_case{"one_byte_utf8", R"("\u0041")", true, "A"},
        string_case{"two_byte_utf8", R"("\u00e9")", true, "\xC3\xA9"},
        string_case{"upper_case_hex", R"("\u00E9")", true, "\xC3\xA9"},
        string_case{"two_byte_upper_end", R"("\u07FF")", true, "\xDF\xBF"},
        string_case{"three_byte_utf8", R"("\u20AC")", true, "\xE2\x82\xAC"},
        string_case{"three_byte_upper_end", R"("\uFFFF")", true, "\xEF\xBF\xBF"},
        string_case{"surrogate_pair", R"("\ud83d\ude00")", true, "\xF0\x9F\x98\x80"},
        string_case{"highest_code_point", R"("\uDBFF\uDFFF")", true, "\xF4\x8F\xBF\xBF"},
        string_case{"lowest_pair", R"("\uD800\uDC00x")", true, "\xF0\x90\x80\x80x"},
        // A code point 0, or a sequence with a non-hex digit (read as 0),
        // writes a NUL: the text reads as ending there.
        string_case{"escaped_nul", R"("ab\u0000cd")", true, "ab"},
        string_case{"bad_hex_digit", R"("ab\u12G4cd")", true, "ab"},
        // Bytes are kept as they stand: raw control bytes, UTF-8, invalid UTF-8.
        string_case{"raw_controls", "\"a\x01\x1F\tb\n\"", true, "a\x01\x1F\tb\n"},
        string_case{"raw_utf8", "\"\xC3\xA9\xF0\x9F\x98\x80\"", true, "\xC3\xA9\xF0\x9F\x98\x80"},
        string_case{"invalid_utf8", "\"\xFF\xFE\x80\"", true, "\xFF\xFE\x80"},
        // Refused.
        string_case{"lone_low_surrogate", R"("\udc00")", false, ""},
        string_case{"lone_high_surrogate", R"("\ud800")", false, ""},
        string_case{"high_then_text", R"("\ud800abcdef")", false, ""},
        string_case{"high_then_bmp_escape", R"("\ud800\u0041")", false, ""},
        string_case{"high_then_high", R"("\ud800\ud800")", false, ""},
        string_case{"high_then_other_escape", R"("\ud800\n\udc00")", false, ""},
        string_case{"pair_cut_by_quote", R"("\ud83d\ude0")", false, ""},
        string_case{"short_escape", R"("\u12")", false, ""},
        string_case{"unknown_escape", R"("\x41")", false, ""},
        string_case{"escaped_apostrophe", R"("\'")", false, ""},
        string_case{"upper_case_u", R"("\U0041")", false, ""},
        string_case{"escaped_raw_newline", "\"\\\n\"", false, ""},
        string_case{"unterminated", R"("abc)", false, ""},
        string_case{"escaped_closing_quote", R"("abc\")", false, ""},
        string_case{"backslash_at_end", "\"abc\\", false, ""}));

// A string as an object key takes the same decoding, and the key text stays
// with the member after the value has been parsed.
TEST(StringKey, EscapedKeyIsFound) {
    tree root = parse(R"({"\u0062i_use":1,"a\"b":2})");
    ASSERT_NE(root, nullptr);
    EXPECT_NE(cJSON_GetObjectItem(root.get(), "bi_use"), nullptr);
    EXPECT_NE(cJSON_GetObjectItem(root.get(), "a\"b"), nullptr);
    // Keys must be strings.
    EXPECT_EQ(parse("{a:1}"), nullptr);
    EXPECT_EQ(parse("{1:1}"), nullptr);
    EXPECT_EQ(parse("{'a':1}"), nullptr);
}

// A text of many escapes is sized by its pre-scan (AddressSanitizer catches
// an undersized block); the longest output per input byte comes from pairs.
TEST(StringSize, EscapeHeavyTextsFitTheirBlock) {
    std::string pairs = "\"", expected_pairs;
    std::string bmp = "\"", expected_bmp;
    for (int i = 0; i < 1000; i++) {
        pairs += R"(\uD83D\uDE00)";
        expected_pairs += "\xF0\x9F\x98\x80";
        bmp += R"(\u20AC)";
        expected_bmp += "\xE2\x82\xAC";
    }
    pairs += "\"";
    bmp += "\"";
    tree root = parse(pairs);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(std::string(root->valuestring), expected_pairs);
    root = parse(bmp);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(std::string(root->valuestring), expected_bmp);
}

}  // namespace
}  // namespace tcfix::json::test
