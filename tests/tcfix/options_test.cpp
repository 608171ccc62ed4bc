// Number reading, filter grammar and command names.
#include <gtest/gtest.h>

#include <string>

#include "ojtr_cmd.h"
#include "ojtr_params.h"

namespace {

TEST(ReadNumber, StrtoullRulesKeepingLow32Bits)
{
    // Numbers follow strtoull with base detection (hex after 0x, octal after a leading 0, leading
    // blanks and a sign) and keep the low 32 bits. So "-4294967295" wraps to 0xFFFFFFFF00000001
    // and reads as 1, and "2147483648" reads as INT32_MIN. An out-of-range value saturates to all
    // ones, -1, and parsing stops at the first invalid digit, so "08" is 0.
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"0", 0},          {"17", 17},          {"0x1f", 31},       {"0X1F", 31},         {"017", 15},
        {"  42", 42},      {"+5", 5},           {"-1", -1},         {"4294967295", -1},   {"0xffffffff", -1},
        {"4294967296", 0}, {"4294967297", 1},   {"abc", 0},         {"", 0},              {"12abc", 12},
        {"=1", 0},         {"08", 0},           {"0x", 0},          {"99999999999999999999999", -1},
        {"2147483648", INT32_MIN},              {"-4294967295", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ojtr_read_number(c.text), c.value) << '"' << c.text << '"';
}

struct FilterCase {
    const char *text;
    int32_t use, owner, error;
    const char *id;  // nullptr: unset
};

TEST(FilterParse, Grammar)
{
    // Items split at commas and empty items are skipped. Keys are case-sensitive and unknown ones
    // are ignored, and a key without a readable value reads as 0. Leading "=" before a key is
    // skipped, id keeps any later "=" in its value, and a later item overrides an earlier one.
    // Unset fields stay -1, so owner=-1 looks unset.
    const FilterCase cases[] = {
        {"use=1,owner=3", 1, 3, -1, nullptr},
        {"use=1,,owner=2", 1, 2, -1, nullptr},
        {",,,", -1, -1, -1, nullptr},
        {"===", -1, -1, -1, nullptr},
        {"use", 0, -1, -1, nullptr},
        {"use==1", 0, -1, -1, nullptr},
        {"=use=1", 1, -1, -1, nullptr},
        {"error=1", -1, -1, 1, nullptr},
        {"id=", -1, -1, -1, ""},
        {"id=a=b,use=0x2", 2, -1, -1, "a=b"},
        {"USE=1,Owner=2,unknown=5", -1, -1, -1, nullptr},
        {"use=1,use=0", 0, -1, -1, nullptr},
        {"owner=-1", -1, -1, -1, nullptr},
        {"id", -1, -1, -1, ""},
    };
    for (const auto &c : cases) {
        ojtr_params_t p;
        ojtr_params_init(&p);
        // The parser takes a writable char buffer, so each case parses its own copy.
        std::string text = c.text;
        ojtr_filter_parse(&p.filter, text.data());
        EXPECT_EQ(p.filter.use, c.use) << c.text;
        EXPECT_EQ(p.filter.owner, c.owner) << c.text;
        EXPECT_EQ(p.filter.error, c.error) << c.text;
        if (c.id == nullptr)
            EXPECT_EQ(p.filter.id, nullptr) << c.text;
        else
            EXPECT_STREQ(p.filter.id, c.id) << c.text;
    }
}

TEST(CommandNames, ExactMatchOnly)
{
    EXPECT_EQ(ojtr_command_parse("dump_super"), OJTR_CMD_DUMP_SUPER);
    EXPECT_EQ(ojtr_command_parse("dump_extent"), OJTR_CMD_DUMP_EXTENT);
    EXPECT_EQ(ojtr_command_parse("repair_super"), OJTR_CMD_REPAIR_SUPER);
    EXPECT_EQ(ojtr_command_parse("convert_super"), OJTR_CMD_CONVERT_SUPER);
    // Matching is exact: other case, prefixes and trailing blanks are refused.
    for (const char *bad : {"DUMP_SUPER", "dump", "dump_super ", "", "restore_brick"})
        EXPECT_EQ(ojtr_command_parse(bad), OJTR_CMD_UNKNOWN) << bad;
    // Codes 4 to 6 have no name, nor do codes outside the range, shown by -1 and 12.
    for (int code : {4, 5, 6})
        EXPECT_EQ(ojtr_command_name(code), nullptr);
    EXPECT_EQ(ojtr_command_name(-1), nullptr);
    EXPECT_EQ(ojtr_command_name(12), nullptr);
}

TEST(Selectors, RegisteredBeforeMainInTheirSlots)
{
    // Of the slots tried, only 1 and 2 hold a selector.
    EXPECT_EQ(ojtr_func_selector(0), nullptr);
    EXPECT_NE(ojtr_func_selector(1), nullptr);
    EXPECT_NE(ojtr_func_selector(2), nullptr);
    EXPECT_EQ(ojtr_func_selector(3), nullptr);
    EXPECT_EQ(ojtr_func_selector(4), nullptr);
    EXPECT_EQ(ojtr_func_selector(-1), nullptr);
    // V1 has no converter, V2 has; reserved codes have no handler anywhere.
    ojtr_cmd_func_t f = reinterpret_cast<ojtr_cmd_func_t>(1);
    EXPECT_EQ(ojtr_func_selector(1)(OJTR_CMD_CONVERT_SUPER, nullptr, &f), 0);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(ojtr_func_selector(2)(OJTR_CMD_CONVERT_SUPER, nullptr, &f), 0);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(ojtr_func_selector(2)(OJTR_CMD_RESTORE_INODE, nullptr, &f), 0);
    EXPECT_EQ(f, nullptr);
}

} // namespace
