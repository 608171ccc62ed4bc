// The option list given with "-o".
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "repair.h"

namespace {
// One lookup. result is -1 when the key is not found, or when it is found with an empty value and
// there is a place for the value. It is 0 when the key is found with no value, and 1 when a value
// is returned for the caller to free.
struct OptionCase {
  const char *list;
  const char *key;
  int result;
  const char *value;  // when result is 1
};

// Keys match whole items only: "inox" and "xino" miss "ino", and text inside a value is never
// taken as a key. The first of two equal keys wins, and empty items are passed over.
TEST(ParseOption, LookupTable) {
  const OptionCase cases[] = {
      {nullptr, "ino", -1, nullptr},
      {"", "ino", -1, nullptr},
      {"ino=5", "ino", 1, "5"},
      {"ino", "ino", 0, nullptr},
      {"ino=", "ino", -1, nullptr},
      {"inox=1,ino=2", "ino", 1, "2"},
      {"dst=/root/ino/x.bak,ino=5", "dst", 1, "/root/ino/x.bak"},
      {"dst=/root/ino/x.bak,ino=5", "ino", 1, "5"},
      {"nolock,ino=7", "nolock", 0, nullptr},  // a bare flag carries no value
      {"ino=1,ino=2", "ino", 1, "1"},
      {"a,,ino=3", "ino", 1, "3"},
      {"xino=3", "ino", -1, nullptr},
  };
  for (const OptionCase &c : cases) {
    char *value = nullptr;
    int rc = parse_option(c.list, c.key, &value);
    // A null list cannot build a std::string, so it is labelled "(null)" instead.
    std::string where = std::string(c.list ? c.list : "(null)") + " / " + c.key;
    EXPECT_EQ(rc, c.result) << where;
    if (rc == 1) {
      EXPECT_STREQ(value, c.value) << where;
    } else {
      // Every result other than 1 leaves the output null, so the free below has nothing to release
      // in those cases.
      EXPECT_EQ(value, nullptr) << where;
    }
    free(value);
  }
}

// With no place for the value, a key that is present reports 0 even with "=1" or a bare "="; only
// an absent key gives -1.
TEST(ParseOption, PresenceWithoutAPlaceForTheValue) {
  EXPECT_EQ(parse_option("nolock", "nolock", nullptr), 0);
  EXPECT_EQ(parse_option("nolock=1", "nolock", nullptr), 0);
  EXPECT_EQ(parse_option("overwrite=", "overwrite", nullptr), 0);
  EXPECT_EQ(parse_option("ino=1", "nolock", nullptr), -1);
}

struct UlongCase {
  const char *list;
  int result;
  uint64_t value;
};

// A missing key or value gives -17 and leaves v at 42. The base follows the prefix: 0x for hex, a
// leading 0 for octal, and leading spaces pass. Trailing text gives -22 but keeps the parsed 12.
// "-1" comes out as UINT64_MAX, the same as an overflow, and is refused, while "-2" is accepted as
// UINT64_MAX - 1.
TEST(ParseOptionUlong, NumbersInAutomaticBase) {
  const UlongCase cases[] = {
      {"ino", -17, 42},       {"ino=", -17, 42},     {"dst=x", -17, 42},    {"ino=0x10", 0, 16},
      {"ino=010", 0, 8},      {"ino=123", 0, 123},   {"ino= 7", 0, 7},      {"ino=12abc", -22, 12},
      {"ino=-1", -22, UINT64_MAX}, {"ino=-2", 0, UINT64_MAX - 1}, {"ino=abc", -22, 0},
      {"ino=99999999999999999999", -22, UINT64_MAX},
  };
  for (const UlongCase &c : cases) {
    // 42 is a marker: cases that must not touch the output expect it back.
    uint64_t v = 42;
    EXPECT_EQ(parse_option_ulong(c.list, "ino", &v), c.result) << c.list;
    EXPECT_EQ(v, c.value) << c.list;
  }
}
}  // namespace
