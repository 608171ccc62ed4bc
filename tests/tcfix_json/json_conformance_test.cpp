// The public JSONTestSuite documents, read in place beside the repository.
// Each test_parsing file is judged by this reader's own rules: strict JSON
// for most files, with the documented leniencies (text after the value is
// ignored, leading zeros and "1." are numbers, any byte from 0x01 to 0x20 is
// whitespace, raw control bytes and invalid UTF-8 stay in strings, a bad hex
// digit reads as \u0000) and refusals (63-character numbers, unpaired
// surrogate escapes, non-UTF-8 encodings).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json_tree.h"

namespace tcfix::json::test {
namespace {

namespace fs = std::filesystem;

// Runs the reader over the JSONTestSuite documents found under the directory named by
// JSON_TEST_SUITE_DIR, and checks what happens to each one. The first test lists every .json file
// in test_parsing. For each file it takes the expected outcome, accepted or refused, from the
// expectations table, or else from the y_/n_ prefix. It then parses the bytes that read_file
// returns and counts the files it checked. It also requires every table key to name a file that
// exists. The second test parses a fixed set of test_transform files and runs a check on each
// resulting tree, where a null check means the document must be refused. Both tests skip when
// their directory is absent.
const fs::path suite_dir = JSON_TEST_SUITE_DIR;

// One table entry: whether parse must return a tree for the file, and a reason that is added to
// the failure message when the outcome does not match.
struct expectation {
    bool accepted;
    const char *reason;
};

// Files whose outcome differs from their y_/n_ prefix, and every i_ file.
// Files not listed follow their prefix: y_ accepted, n_ refused.
const std::map<std::string, expectation> &expectations() {
    // Built once, on the first call, as a function-local static. Keys are bare file names as
    // directory_iterator yields them, so a key must match the file name exactly, including case
    // and the .json extension. An i_ file missing from this table makes the first test fail
    // instead of falling back to a default.
    static const std::map<std::string, expectation> table = {
        // y_ refused
        {"y_number_double_close_to_zero.json", {false, "the number runs past 63 characters, the array then sees a digit"}},
        // n_ accepted: text after the first complete value is ignored
        {"n_array_comma_after_close.json", {true, "text after the value is ignored"}},
        {"n_array_extra_close.json", {true, "text after the value is ignored"}},
        {"n_object_trailing_comment.json", {true, "text after the value is ignored"}},
        {"n_object_trailing_comment_open.json", {true, "text after the value is ignored"}},
        {"n_object_trailing_comment_slash_open.json", {true, "text after the value is ignored"}},
        {"n_object_trailing_comment_slash_open_incomplete.json", {true, "text after the value is ignored"}},
        {"n_object_with_trailing_garbage.json", {true, "text after the value is ignored"}},
        {"n_string_with_trailing_garbage.json", {true, "text after the value is ignored"}},
        {"n_structure_array_trailing_garbage.json", {true, "text after the value is ignored"}},
        {"n_structure_array_with_extra_array_close.json", {true, "text after the value is ignored"}},
        {"n_structure_close_unopened_array.json", {true, "text after the value is ignored"}},
        {"n_structure_double_array.json", {true, "text after the value is ignored"}},
        {"n_structure_number_with_trailing_garbage.json", {true, "text after the value is ignored"}},
        {"n_structure_object_followed_by_closing_object.json", {true, "text after the value is ignored"}},
        {"n_structure_object_with_trailing_garbage.json", {true, "text after the value is ignored"}},
        {"n_structure_trailing_#.json", {true, "text after the value is ignored"}},
        {"n_multidigit_number_then_00.json", {true, "a NUL byte ends the text after 123"}},
        // n_ accepted: lenient number syntax
        {"n_number_-01.json", {true, "leading zeros are accepted"}},
        {"n_number_neg_int_starting_with_zero.json", {true, "leading zeros are accepted"}},
        {"n_number_with_leading_zero.json", {true, "leading zeros are accepted"}},
        {"n_number_-2..json", {true, "a point without digits after it is accepted"}},
        {"n_number_0.e1.json", {true, "a point without digits after it is accepted"}},
        {"n_number_2.e+3.json", {true, "a point without digits after it is accepted"}},
        {"n_number_2.e-3.json", {true, "a point without digits after it is accepted"}},
        {"n_number_2.e3.json", {true, "a point without digits after it is accepted"}},
        {"n_number_real_without_fractional_part.json", {true, "a point without digits after it is accepted"}},
        {"n_number_neg_real_without_int_part.json", {true, "a minus directly before the point is accepted"}},
        // n_ accepted: strings and whitespace
        {"n_string_invalid_unicode_escape.json", {true, "a \\u sequence with a non-hex digit reads as code 0"}},
        {"n_string_unescaped_newline.json", {true, "raw control bytes stay in the string"}},
        {"n_string_unescaped_tab.json", {true, "raw control bytes stay in the string"}},
        {"n_structure_whitespace_formfeed.json", {true, "every byte from 0x01 to 0x20 is whitespace"}},
        // i_ numbers: never refused for their size, only for their length
        {"i_number_double_huge_neg_exp.json", {true, "rounds to zero"}},
        {"i_number_huge_exp.json", {false, "the number runs past 63 characters"}},
        {"i_number_neg_int_huge_exp.json", {true, "becomes negative infinity"}},
        {"i_number_pos_double_huge_exp.json", {true, "becomes infinity"}},
        {"i_number_real_neg_overflow.json", {true, "becomes negative infinity"}},
        {"i_number_real_pos_overflow.json", {true, "becomes infinity"}},
        {"i_number_real_underflow.json", {true, "rounds to zero"}},
        {"i_number_too_big_neg_int.json", {true, "rounded to the nearest long double"}},
        {"i_number_too_big_pos_int.json", {true, "rounded to the nearest long double"}},
        {"i_number_very_big_negative_int.json", {true, "rounded to the nearest long double"}},
        // i_ surrogate escapes: must come as a high-low pair
        {"i_object_key_lone_2nd_surrogate.json", {false, "a low surrogate escape alone"}},
        {"i_string_1st_surrogate_but_2nd_missing.json", {false, "a high surrogate escape alone"}},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", {false, "a high surrogate followed by a non-surrogate"}},
        {"i_string_incomplete_surrogate_and_escape_valid.json", {false, "a high surrogate followed by \\n"}},
        {"i_string_incomplete_surrogate_pair.json", {false, "a high surrogate followed by plain text"}},
        {"i_string_incomplete_surrogates_escape_valid.json", {false, "two high surrogates"}},
        {"i_string_invalid_lonely_surrogate.json", {false, "a high surrogate escape alone"}},
        {"i_string_invalid_surrogate.json", {false, "a high surrogate followed by plain text"}},
        {"i_string_inverted_surrogates_U+1D11E.json", {false, "a low surrogate first"}},
        {"i_string_lone_second_surrogate.json", {false, "a low surrogate escape alone"}},
        // i_ raw bytes: UTF-8 is not validated
        {"i_string_UTF-8_invalid_sequence.json", {true, "bytes are kept unchecked"}},
        {"i_string_UTF8_surrogate_U+D800.json", {true, "bytes are kept unchecked"}},
        {"i_string_invalid_utf-8.json", {true, "bytes are kept unchecked"}},
        {"i_string_iso_latin_1.json", {true, "bytes are kept unchecked"}},
        {"i_string_lone_utf8_continuation_byte.json", {true, "bytes are kept unchecked"}},
        {"i_string_not_in_unicode_range.json", {true, "bytes are kept unchecked"}},
        {"i_string_overlong_sequence_2_bytes.json", {true, "bytes are kept unchecked"}},
        {"i_string_overlong_sequence_6_bytes.json", {true, "bytes are kept unchecked"}},
        {"i_string_overlong_sequence_6_bytes_null.json", {true, "bytes are kept unchecked"}},
        {"i_string_truncated-utf-8.json", {true, "bytes are kept unchecked"}},
        // i_ encodings: only UTF-8 (with or without its byte-order mark)
        {"i_string_UTF-16LE_with_BOM.json", {false, "UTF-16: the first byte is not a value"}},
        {"i_string_utf16BE_no_BOM.json", {false, "UTF-16: the leading NUL byte ends the text"}},
        {"i_string_utf16LE_no_BOM.json", {false, "UTF-16: the NUL byte after '[' ends the text"}},
        {"i_structure_UTF-8_BOM_empty_object.json", {true, "the UTF-8 byte-order mark is skipped"}},
        // i_ nesting
        {"i_structure_500_nested_arrays.json", {true, "within the 1000-level limit"}},
    };
    return table;
}

// Reads the whole file in binary mode, so NUL bytes, byte-order marks and CR bytes reach the
// parser unchanged. The stream state is never checked, so a file that cannot be opened yields an
// empty string and is parsed as such.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file counts as accepted whenever parse returns a non-null tree, whatever that tree holds; this
// test checks only acceptance, not the values.
TEST(JsonTestSuite, ParsingFilesFollowTheReaderRules) {
    const fs::path dir = suite_dir / "test_parsing";
    // A missing suite makes the test report as skipped rather than failed. GTEST_SKIP returns at
    // once, so nothing below runs.
    if (!fs::is_directory(dir)) {
        GTEST_SKIP() << "JSONTestSuite not found at " << dir << "; conformance test skipped";
    }
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        // Only regular files with a .json extension are taken; subdirectories and other files in
        // test_parsing are ignored.
        if (entry.is_regular_file() && entry.path().extension() == ".json") {
            names.push_back(entry.path().filename().string());
        }
    }
    // directory_iterator gives no fixed order. Sorting gives a stable order for failures and lets
    // the staleness check below use binary_search.
    std::sort(names.begin(), names.end());
    // A partly present directory would pass most checks trivially. Fewer than 301 names therefore
    // stops the test here, since ASSERT returns from the test body.
    ASSERT_GT(names.size(), 300u) << "test_parsing looks incomplete";

    const auto &table = expectations();
    int checked = 0;
    for (const std::string &name : names) {
        bool expected;
        // A table entry overrides the prefix. For example, n_array_extra_close.json is listed with
        // accepted true, so it must parse even though its n_ prefix would mean refused.
        const auto it = table.find(name);
        if (it != table.end()) {
            expected = it->second.accepted;
        } else if (name[0] == 'y' || name[0] == 'n') {
            expected = name[0] == 'y';
        } else {
            // ADD_FAILURE records the error but keeps looping, so every unlisted file is reported
            // in one run. The skipped file is neither parsed nor counted.
            ADD_FAILURE() << name << ": no expectation for this file";
            continue;
        }
        const std::string text = read_file(dir / name);
        tree root = parse(text);
        // Only null against non-null is compared. The reason text is added only for table entries,
        // because an outcome taken from the prefix has none.
        EXPECT_EQ(root != nullptr, expected)
            << name << (expected ? " should be accepted" : " should be refused")
            << (it != table.end() ? std::string(": ") + it->second.reason : std::string());
        checked++;
    }
    // The table names only files that exist, so it cannot go stale unnoticed.
    for (const auto &[name, e] : table) {
        // Because names is sorted, binary_search can look up each key. A key for a renamed or
        // removed suite file fails here.
        EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name)) << name << " is not in test_parsing";
    }
    // checked falls short only by the files that had no expectation. So this check also fails
    // whenever any file reached the ADD_FAILURE branch.
    EXPECT_EQ(checked, static_cast<int>(names.size()));
}

using check_fn = std::function<void(const cJSON *root)>;

// Element 0 of an array tree; the transform files tested through these helpers hold their value
// inside an array.
const cJSON *first(const cJSON *root) { return cJSON_GetArrayItem(root, 0); }

// ASSERT returns from this helper only, not from the calling lambda or test, when element 0 is not
// a number. The value is compared exactly against a long double, so any precision lost below that
// type shows up as a failure.
void expect_number(const cJSON *root, long double value) {
    ASSERT_TRUE(cJSON_IsNumber(first(root)));
    EXPECT_EQ(first(root)->valuedouble, value);
}

// Building the std::string from the C string stops at the first NUL, so the
// string_with_escaped_NULL check compares only the bytes before an embedded NUL, which must be
// "A".
void expect_text(const cJSON *root, const std::string &bytes) {
    ASSERT_TRUE(cJSON_IsString(first(root)));
    EXPECT_EQ(std::string(cJSON_GetStringValue(first(root))), bytes);
}

// Only the files named in the map are visited; the test checks the value the reader keeps, not
// just whether the file was accepted.
TEST(JsonTestSuite, TransformFilesKeepTheirValues) {
    const fs::path dir = suite_dir / "test_transform";
    if (!fs::is_directory(dir)) {
        GTEST_SKIP() << "JSONTestSuite not found at " << dir << "; conformance test skipped";
    }
    // Three raw bytes used as expected output: the unescaped invalid_codepoint files must come
    // back holding these bytes once, twice or three times, unchanged. The escaped variants of the
    // same files must be refused.
    const std::string d800 = "\xED\xA0\x80";
    // nullptr check: the document is refused.
    const std::map<std::string, check_fn> checks = {
        {"number_-9223372036854775808.json", [](const cJSON *r) { expect_number(r, -9223372036854775807.0L - 1); }},
        {"number_-9223372036854775809.json",
         [](const cJSON *r) { expect_number(r, -static_cast<long double>(9223372036854775809ULL)); }},
        {"number_9223372036854775807.json",
         [](const cJSON *r) { expect_number(r, static_cast<long double>(9223372036854775807ULL)); }},
        {"number_9223372036854775808.json",
         [](const cJSON *r) { expect_number(r, static_cast<long double>(9223372036854775808ULL)); }},
        {"number_10000000000000000999.json",
         [](const cJSON *r) { expect_number(r, static_cast<long double>(10000000000000000999ULL)); }},
        {"number_1000000000000000.json", [](const cJSON *r) { expect_number(r, 1e15L); }},
        {"number_1.0.json", [](const cJSON *r) { expect_number(r, 1.0L); }},
        {"number_1.000000000000000005.json", [](const cJSON *r) { expect_number(r, 1.000000000000000005L); }},
        {"number_1e-999.json", [](const cJSON *r) { expect_number(r, 1e-999L); }},  // not zero: long double reaches it
        {"number_1e6.json", [](const cJSON *r) { expect_number(r, 1e6L); }},
        {"object_key_nfc_nfd.json",
         [](const cJSON *r) {
             // The two keys are different byte sequences. Both members are kept and each byte key
             // finds its own value, which shows keys are not normalized.
             EXPECT_EQ(cJSON_GetArraySize(r), 2);
             EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(r, "\xC3\xA9")), "NFC");
             EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(r, "e\xCC\x81")), "NFD");
         }},
        {"object_key_nfd_nfc.json",
         [](const cJSON *r) {
             // The same pair in the other order. Both members are still kept, and lookup by the
             // first byte key still finds the member whose value is "NFC".
             EXPECT_EQ(cJSON_GetArraySize(r), 2);
             EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(r, "\xC3\xA9")), "NFC");
         }},
        {"object_same_key_different_values.json",
         [](const cJSON *r) {
             EXPECT_EQ(cJSON_GetArraySize(r), 2);
             // Both equal keys stay as members. Lookup returns the first one, so the value 1 from
             // the first member is expected.
             EXPECT_EQ(cJSON_GetObjectItem(r, "a")->valueint, 1);
         }},
        {"object_same_key_same_value.json", [](const cJSON *r) { EXPECT_EQ(cJSON_GetArraySize(r), 2); }},
        {"object_same_key_unclear_values.json",
         [](const cJSON *r) {
             EXPECT_EQ(cJSON_GetArraySize(r), 2);
             // Lookup reaches the first member, whose value must have no sign bit. Index 1 reaches
             // the second member, whose value must carry one. The two members therefore keep
             // values of opposite sign, and neither overwrites the other.
             EXPECT_FALSE(std::signbit(cJSON_GetObjectItem(r, "a")->valuedouble));
             EXPECT_TRUE(std::signbit(cJSON_GetArrayItem(r, 1)->valuedouble));
         }},
        {"string_1_escaped_invalid_codepoint.json", nullptr},
        {"string_2_escaped_invalid_codepoints.json", nullptr},
        {"string_3_escaped_invalid_codepoints.json", nullptr},
        {"string_1_invalid_codepoint.json", [d800](const cJSON *r) { expect_text(r, d800); }},
        {"string_2_invalid_codepoints.json", [d800](const cJSON *r) { expect_text(r, d800 + d800); }},
        {"string_3_invalid_codepoints.json", [d800](const cJSON *r) { expect_text(r, d800 + d800 + d800); }},
        {"string_with_escaped_NULL.json", [](const cJSON *r) { expect_text(r, "A"); }},
    };
    for (const auto &[name, check] : checks) {
        // SCOPED_TRACE adds the file name to every failure raised in this iteration, including
        // those raised inside the check lambdas.
        SCOPED_TRACE(name);
        const fs::path path = dir / name;
        // The map lists files that must exist, so a missing one stops the test instead of being
        // treated as refused.
        ASSERT_TRUE(fs::is_regular_file(path));
        tree root = parse(read_file(path));
        // An empty check_fn cannot be called. The loop only checks for a null tree and moves on.
        if (!check) {
            EXPECT_EQ(root, nullptr);
            continue;
        }
        // ASSERT stops the whole test at the first unexpected refusal, before check would be
        // handed a null tree.
        ASSERT_NE(root, nullptr);
        check(root.get());
    }
}

}  // namespace
}  // namespace tcfix::json::test
