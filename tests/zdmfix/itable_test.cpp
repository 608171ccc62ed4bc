// The inode table's place from a superblock (numbers that come from the device), and the
// reading of the reset's confirmation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "itable.h"

namespace {
zdm_sb_ondisk_t superblock(uint64_t first_block, uint64_t inode_size, uint64_t per_group, uint64_t groups) {
  zdm_sb_ondisk_t sb{};
  sb.s_first_inode_block = first_block;
  sb.s_inode_size = inode_size;
  sb.s_inode_per_group = per_group;
  sb.s_inode_active_group = groups;
  return sb;
}

TEST(ItableGeometry, UsableTables) {
  struct {
    uint64_t block, size, per_group, groups, start, count;
  } cases[] = {
      {1, 4096, 128, 1, 1 << 20, 128},
      {3, 8192, 64, 3, 3 << 20, 192},
      {0, 4096, 1, 1, 0, 1},
      // The largest table that still ends at the address limit.
      {0, 1ull << 30, 1ull << 31, 1, 0, 1ull << 31},
  };
  for (auto &c : cases) {
    itable_geometry geo{};
    ASSERT_TRUE(itable_geometry_of(superblock(c.block, c.size, c.per_group, c.groups), &geo)) << c.block;
    EXPECT_EQ(geo.start, c.start);
    EXPECT_EQ(geo.inode_size, c.size);
    EXPECT_EQ(geo.count, c.count);
  }
}

TEST(ItableGeometry, RefusesTablesThatCannotBeAddressed) {
  struct {
    const char *why;
    uint64_t block, size, per_group, groups;
  } cases[] = {
      {"replicas overlap", 1, 2048, 128, 1},
      {"no inode size", 1, 0, 128, 1},
      {"not whole blocks", 1, 6144, 128, 1},
      {"no inodes", 1, 4096, 0, 1},
      {"no groups", 1, 4096, 128, 0},
      {"count wraps", 1, 4096, 1ull << 33, 1ull << 31},
      {"size wraps", 1, 1ull << 63, 1, 1},
      {"table size wraps", 1, 1ull << 40, 1ull << 30, 1},
      {"start wraps", 1ull << 45, 4096, 1, 1},
      {"start at the limit", 1ull << 42, 4096, 1, 1},
      {"end past the limit", (1ull << 42) - 1, 4096, 256, 1},
  };
  for (auto &c : cases) {
    itable_geometry geo{7, 7, 7};
    EXPECT_FALSE(itable_geometry_of(superblock(c.block, c.size, c.per_group, c.groups), &geo)) << c.why;
    EXPECT_EQ(geo.start, 7u) << c.why << ": left alone";
  }
}

TEST(ItableGeometry, ReplicaOffsets) {
  itable_geometry geo{1 << 20, 8192, 128};
  uint64_t a = 0, b = 0;
  ASSERT_TRUE(itable_replica_offsets(geo, 0, &a, &b));
  EXPECT_EQ(a, 1u << 20);
  EXPECT_EQ(b, (1u << 20) + 8192);
  ASSERT_TRUE(itable_replica_offsets(geo, 5, &a, &b));
  EXPECT_EQ(a, (1u << 20) + 10 * 8192);
  EXPECT_EQ(b, (1u << 20) + 11 * 8192);
  // Past the table is still addressable (the scan reads it as given)...
  EXPECT_TRUE(itable_replica_offsets(geo, 1000, &a, &b));
  // ...but not past the address limit, and never by wrapping around.
  EXPECT_FALSE(itable_replica_offsets(geo, 1ull << 50, &a, &b));
  EXPECT_FALSE(itable_replica_offsets(geo, UINT64_MAX / 16384 + 1, &a, &b));
  EXPECT_EQ(a, geo.start + 2 * (UINT64_MAX / 16384 + 1) * 8192) << "shown as the wrapped sum";
  EXPECT_FALSE(itable_replica_offsets(itable_geometry{0, UINT64_MAX - 4095, 1}, 0, &a, &b));
  EXPECT_FALSE(itable_replica_offsets(itable_geometry{UINT64_MAX - 4095, 4096, 1}, 0, &a, &b));
}

TEST(ItableReset, Confirmation) {
  struct {
    const char *answer;
    bool yes;
  } cases[] = {
      {"yes\n", true}, {"YES\n", true}, {"Yes\n", true}, {"yEs", true}, {"yesterd", true},
      {"y\n", false},  {"no\n", false}, {"\n", false},   {"", false},   {" yes\n", false}, {"ye\n", false},
  };
  for (auto &c : cases) EXPECT_EQ(itable_reset_confirmed(c.answer), c.yes) << c.answer;
}

std::string answers_of(const std::string &input, int questions) {
  FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
  std::string out;
  for (int i = 0; i < questions; ++i) {
    char answer[8];
    memset(answer, 'x', sizeof answer);
    itable_read_answer(in, answer);
    out.append("[").append(answer).append("]");
  }
  fclose(in);
  return out;
}

TEST(ItableReset, EachQuestionReadsItsOwnLine) {
  struct {
    std::string input;
    std::string answers;
  } cases[] = {
      {"yes\nno\n", "[yes\n][no\n]"},
      {"yes\n", "[yes\n][]"},
      {"", "[][]"},
      {"yes", "[yes][]"},
      {"\n\n", "[\n][\n]"},
      {"123456\nyes\n", "[123456\n][yes\n]"},
      // Seven characters at most; the rest of a long line never answers the next question.
      {"abcdefgyes\nno\n", "[abcdefg][no\n]"},
      {"yesyesyes\nno\n", "[yesyesy][no\n]"},
      {"nononononoyes", "[nononon][]"},
      {std::string("ye\0s\n", 5) + "yes\n", std::string("[ye][yes\n]")},
  };
  for (auto &c : cases) EXPECT_EQ(answers_of(c.input, 2), c.answers) << c.input;
}
}  // namespace
