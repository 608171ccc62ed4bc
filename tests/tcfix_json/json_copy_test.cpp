// Duplicate, Compare and Minify.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "json_tree.h"

namespace tcfix::json::test {
namespace {

// Tests the tree library's deep and shallow copy, its structural equality, and its in-place
// removal of whitespace and comments. The shared document mixes a number too large for 64-bit
// signed, nested arrays and objects, null, booleans, an empty object and an escaped string, so one
// deep copy covers every node kind. The Duplicate tests compare the copy with cJSON_Compare and
// with the printed text, then release the original to show the copy stands alone. Compare and
// Minify run as parameterized tables, each with a printable case name. Separate tests cover null
// input, depth limits, and parsing of minified text.
const char *const document =
    R"({"sb_magic":"x","Size":18446744073709551615,"list":[1,2.5e3,-0.5,{"A":null,"b":[true,false]}],"e":{},"s":"\u00e9\n"})";

// recurse = 1: the copy must equal the source by cJSON_Compare and by printed text, and must not
// share any node, key or string buffer with it.
TEST(Duplicate, DeepCopyOwnsEverything) {
    tree root = parse(document);
    ASSERT_NE(root, nullptr);
    tree copy(cJSON_Duplicate(root.get(), 1));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(cJSON_Compare(root.get(), copy.get(), 1));
    EXPECT_EQ(print(copy.get(), true), print(root.get(), true));
    // Nothing is shared: the copy survives the original.
    EXPECT_NE(copy->child, root->child);
    // Different key and value pointers show that the strings themselves were copied, not only the
    // nodes.
    EXPECT_NE(copy->child->string, root->child->string);
    EXPECT_NE(copy->child->valuestring, root->child->valuestring);
    const std::string before = print(root.get());
    // The original is released first, so any pointer from the copy into it would change the
    // printed text or touch released memory.
    root.reset();
    EXPECT_EQ(print(copy.get()), before);
    // cJSON_GetObjectItem matches keys regardless of case, so "size" finds the "Size" member. The
    // value must equal the long double 18446744073709551615 exactly.
    EXPECT_EQ(cJSON_GetObjectItem(copy.get(), "size")->valuedouble, 18446744073709551615.0L);
}

// recurse = 0 copies only the node itself. Its type and key are kept, while child, next and prev
// are cleared, leaving a detached empty array. A null source gives null.
TEST(Duplicate, ShallowCopyHasNoChildren) {
    tree root = parse(R"({"k":[1,2]})");
    cJSON *member = cJSON_GetObjectItem(root.get(), "k");
    tree copy(cJSON_Duplicate(member, 0));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->type, kind_array);
    EXPECT_EQ(copy->child, nullptr);
    EXPECT_STREQ(copy->string, "k");
    EXPECT_EQ(copy->next, nullptr);
    EXPECT_EQ(copy->prev, nullptr);
    EXPECT_EQ(cJSON_Duplicate(nullptr, 1), nullptr);
}

// A reference node borrows its value, and a member added with AddItemToObjectCS borrows its key.
// The deep copy turns both references into owned values but keeps the flag_const_key bit and the
// same key pointer. That is why key is static and outlives every tree here.
TEST(Duplicate, DropsTheReferenceFlagAndSharesConstantKeys) {
    tree source = parse(R"([1,[2]])");
    static const char key[] = "const";
    tree object(cJSON_CreateObject());
    ASSERT_TRUE(cJSON_AddItemToObjectCS(object.get(), key, cJSON_CreateArrayReference(source->child)));
    ASSERT_TRUE(cJSON_AddItemToObject(object.get(), "s", cJSON_CreateStringReference("text")));
    tree copy(cJSON_Duplicate(object.get(), 1));
    ASSERT_NE(copy, nullptr);
    const cJSON *array = copy->child;
    // Only the const-key flag survives the copy; the reference flag is gone, so the copy's array
    // owns its children.
    EXPECT_EQ(array->type, kind_array | flag_const_key);
    EXPECT_EQ(array->string, key);
    EXPECT_NE(array->child, source->child);
    EXPECT_EQ(array->next->type, kind_string);
    // Both sources are released before printing, so the text can come only from storage the copy
    // owns, apart from the static key.
    source.reset();
    object.reset();
    EXPECT_EQ(print(copy.get()), R"({"const":[1,[2]],"s":"text"})");  // owns its own copies now
}

// Deep copy is bounded at 1000 nesting levels. 1000 nested arrays copy, 1001 or 300000 give null,
// and a shallow copy of the 1001-level tree still succeeds because it does not descend.
TEST(Duplicate, CopiesWhatTheParserNestsAndNoDeeper) {
    tree limit = nested_arrays(1000);
    tree copy(cJSON_Duplicate(limit.get(), 1));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(cJSON_Compare(limit.get(), copy.get(), 1));
    tree deeper = nested_arrays(1001);
    EXPECT_EQ(cJSON_Duplicate(deeper.get(), 1), nullptr);
    EXPECT_NE(tree(cJSON_Duplicate(deeper.get(), 0)), nullptr);
    tree far_deeper = nested_arrays(300000);
    EXPECT_EQ(cJSON_Duplicate(far_deeper.get(), 1), nullptr);
    // The innermost empty array counts as a level too.
    tree empty_inside = nested_arrays(1000);
    // Descends to the deepest array whose child is not an array, then places a fresh empty array
    // at index 0 there. That adds one level beyond 1000.
    cJSON *inner = empty_inside.get();
    while (inner->child != nullptr && cJSON_IsArray(inner->child)) {
        inner = inner->child;
    }
    cJSON_ReplaceItemInArray(inner, 0, cJSON_CreateArray());
    EXPECT_EQ(cJSON_Duplicate(empty_inside.get(), 1), nullptr);
    EXPECT_EQ(print(empty_inside.get()), "<none>");
}

// One Compare row: two documents, the expected result with case-sensitive keys (third argument 1),
// and the expected result with case-blind keys (0).
struct compare_case {
    const char *name;
    const char *a;
    const char *b;
    bool equal_case_sensitive;
    bool equal_case_blind;
};

// Lets gtest show the row name in test names and failure output.
std::ostream &operator<<(std::ostream &os, const compare_case &c) { return os << c.name; }

class Compare : public ::testing::TestWithParam<compare_case> {};

// Each row is checked in both argument orders under both key rules. A compare that walked only the
// first object's members would wrongly pass extra_member in one direction.
TEST_P(Compare, BothKeyRulesBothWays) {
    const compare_case &c = GetParam();
    tree a = parse(c.a);
    tree b = parse(c.b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(cJSON_Compare(a.get(), b.get(), 1), c.equal_case_sensitive ? 1 : 0);
    EXPECT_EQ(cJSON_Compare(b.get(), a.get(), 1), c.equal_case_sensitive ? 1 : 0);
    EXPECT_EQ(cJSON_Compare(a.get(), b.get(), 0), c.equal_case_blind ? 1 : 0);
    EXPECT_EQ(cJSON_Compare(b.get(), a.get(), 0), c.equal_case_blind ? 1 : 0);
}

// case_twins is the one row equal only when case matters. Under case-blind lookup, "A" in one
// object finds the first matching member, "a":1, so the 2 stored under "A" is compared with 1 and
// the result is false.
INSTANTIATE_TEST_SUITE_P(
    Table, Compare,
    ::testing::Values(
        compare_case{"literals", "[true,false,null]", "[true,false,null]", true, true},
        compare_case{"true_false", "true", "false", false, false},
        compare_case{"number_string", "1", "\"1\"", false, false},
        compare_case{"same_number_other_spelling", "[1e2,0.5,-0]", "[100,5e-1,0]", true, true},
        // Extended precision decides: these two differ only beyond a double.
        compare_case{"beyond_double", "18446744073709551615", "18446744073709551614", false, false},
        compare_case{"two_53_plus_1", "9007199254740993", "9007199254740992", false, false},
        compare_case{"strings", "\"a\\u00e9\"", "\"a\xC3\xA9\"", true, true},
        compare_case{"string_case", "\"A\"", "\"a\"", false, false},
        compare_case{"array_order", "[1,2]", "[2,1]", false, false},
        compare_case{"array_length", "[1,2]", "[1,2,3]", false, false},
        compare_case{"empty_array_object", "[]", "{}", false, false},
        compare_case{"member_order", R"({"a":1,"b":2})", R"({"b":2,"a":1})", true, true},
        compare_case{"extra_member", R"({"a":1})", R"({"a":1,"b":2})", false, false},
        compare_case{"key_case", R"({"Key":1})", R"({"kEY":1})", false, true},
        compare_case{"nested", R"({"a":[{"b":[1,{"c":"d"}]}]})", R"({"a":[{"b":[1,{"c":"d"}]}]})", true, true},
        compare_case{"nested_differs", R"({"a":[{"b":[1,{"c":"d"}]}]})", R"({"a":[{"b":[1,{"c":"e"}]}]})", false,
                     false},
        // Members are found by lookup, which returns the first of equal keys.
        compare_case{"repeated_key_same_values", R"({"a":1,"a":1})", R"({"a":1})", true, true},
        compare_case{"repeated_key_other_value", R"({"a":1,"a":2})", R"({"a":1,"a":2})", false, false},
        compare_case{"case_twins", R"({"a":1,"A":2})", R"({"a":1,"A":2})", true, false}));

// Null on either side, or on both, is never equal, while a node compared with itself is.
TEST(Compare, NonesInvalidNodesAndRaw) {
    tree one = parse("1");
    EXPECT_FALSE(cJSON_Compare(one.get(), nullptr, 1));
    EXPECT_FALSE(cJSON_Compare(nullptr, one.get(), 1));
    EXPECT_FALSE(cJSON_Compare(nullptr, nullptr, 1));
    EXPECT_TRUE(cJSON_Compare(one.get(), one.get(), 1));
    tree invalid(cJSON_CreateNull());
    invalid->type = kind_invalid;
    EXPECT_FALSE(cJSON_Compare(invalid.get(), invalid.get(), 1));  // holds no value, equals nothing
    tree raw_a(cJSON_CreateRaw("[1]"));
    tree raw_b(cJSON_CreateRaw("[1]"));
    tree raw_c(cJSON_CreateRaw("[1 ]"));
    // Raw nodes compare by exact text, so the extra space in raw_c makes it differ. A raw node
    // never equals a string with the same text, because their types differ.
    EXPECT_TRUE(cJSON_Compare(raw_a.get(), raw_b.get(), 1));
    EXPECT_FALSE(cJSON_Compare(raw_a.get(), raw_c.get(), 1));
    tree string(cJSON_CreateString("[1]"));
    EXPECT_FALSE(cJSON_Compare(raw_a.get(), string.get(), 1));
    // The flags do not take part.
    tree reference(cJSON_CreateStringReference("[1]"));
    EXPECT_TRUE(cJSON_Compare(reference.get(), string.get(), 1));
    // Not-a-number equals nothing but the same node.
    tree nan_a(cJSON_CreateNumber(std::numeric_limits<long double>::quiet_NaN()));
    tree nan_b(cJSON_CreateNumber(std::numeric_limits<long double>::quiet_NaN()));
    EXPECT_FALSE(cJSON_Compare(nan_a.get(), nan_b.get(), 1));
}

// Past 1000 levels Compare returns false even for identical trees, so a false result there does
// not mean the trees differ.
TEST(Compare, DepthIsBoundedAndWorkStaysLinear) {
    tree a = nested_arrays(1000);
    tree b = nested_arrays(1000);
    EXPECT_TRUE(cJSON_Compare(a.get(), b.get(), 1));
    tree c = nested_arrays(1001);
    tree d = nested_arrays(1001);
    EXPECT_FALSE(cJSON_Compare(c.get(), d.get(), 1));  // deeper than any parse: never equal
    // 1000 nested objects: comparing each member in both directions at every
    // level would take 2^1000 steps.
    std::string text;
    // 999 openings plus the inner {} make 1000 object levels, which is exactly at the limit, and
    // the 999 closing braces balance them. With 2 openings the text would read {"k":{"k":{}}}.
    for (int i = 0; i < 999; i++) {
        text += R"({"k":)";
    }
    text += "{}" + std::string(999, '}');
    tree e = parse(text);
    tree f = parse(text);
    ASSERT_NE(e, nullptr);
    // Nothing here measures time: the check is that both key rules finish, and a blow-up in work
    // would show as a hang.
    EXPECT_TRUE(cJSON_Compare(e.get(), f.get(), 1));
    EXPECT_TRUE(cJSON_Compare(e.get(), f.get(), 0));
}

struct minify_case {
    const char *name;
    std::string text;
    std::string minified;
};

std::ostream &operator<<(std::ostream &os, const minify_case &c) { return os << c.name; }

class Minify : public ::testing::TestWithParam<minify_case> {};

TEST_P(Minify, InPlace) {
    const minify_case &c = GetParam();
    // The text sits at the end of its block, so reading past its NUL is caught
    // by the address sanitizer.
    std::unique_ptr<char[]> block(new char[c.text.size() + 1]);
    // The terminator is copied too, because cJSON_Minify reads up to the NUL and writes its
    // shorter result back into the same buffer.
    std::memcpy(block.get(), c.text.c_str(), c.text.size() + 1);
    cJSON_Minify(block.get());
    EXPECT_EQ(std::string(block.get()), c.minified);
}

// Only space, tab, CR and LF are dropped, and comments are removed only outside strings. Other
// control bytes and all string contents, including escaped quotes and backslashes, are copied as
// they are.
INSTANTIATE_TEST_SUITE_P(
    Table, Minify,
    ::testing::Values(
        minify_case{"empty", "", ""},
        minify_case{"whitespace", " {\t\"a\" :\r\n [1, 2] }\n", "{\"a\":[1,2]}"},
        minify_case{"other_controls_stay", "[\f1\x01]", "[\f1\x01]"},
        minify_case{"line_comment", "[1, // one\n 2]// end", "[1,2]"},
        minify_case{"block_comment", "[1,/* a * b / c */2]/**/", "[1,2]"},
        minify_case{"comment_marks_in_string", R"(["// no", "/* no */"])", R"(["// no","/* no */"])"},
        minify_case{"spaces_in_string", "[\" a \\t b \"]", "[\" a \\t b \"]"},
        minify_case{"escaped_quote_in_string", R"(["a\" /* b",1])", R"(["a\" /* b",1])"},
        minify_case{"escaped_backslash_ends_string", R"(["a\\" , 1])", R"(["a\\",1])"},
        minify_case{"lone_slash", "[1 / 2]", "[1/2]"},
        // Not closed: the comment or string runs to the end of the text.
        minify_case{"unclosed_block_comment", "[1] /* open", "[1]"},
        minify_case{"unclosed_block_comment_star", "[1] /*/", "[1]"},
        minify_case{"unclosed_block_comment_trailing_star", "[1] /* *", "[1]"},
        minify_case{"unclosed_line_comment", "[1] //", "[1]"},
        minify_case{"slash_at_end", "[1] /", "[1]/"},
        minify_case{"unclosed_string", "[\"a b", "[\"a b"},
        minify_case{"unclosed_string_backslash_at_end", "[\"a \\", "[\"a \\"},
        minify_case{"unclosed_string_escaped_quote", "[\"a \\\"", "[\"a \\\""}));

// A null pointer must be ignored without a crash. After that, commented text must become something
// parse accepts, and the large Size must survive exactly; "size" finds it through the case-blind
// lookup.
TEST(Minify, NoneIsIgnoredAndResultParses) {
    cJSON_Minify(nullptr);
    std::string text = "/* repair file */ {\n  \"sb_magic\": \"x\", // note\n  \"Size\": 18446744073709551615\n}\n";
    cJSON_Minify(text.data());
    tree root = parse(text.c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "size")->valuedouble, 18446744073709551615.0L);
}

}  // namespace
}  // namespace tcfix::json::test
