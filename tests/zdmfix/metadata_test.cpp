// The whole-metadata scan's pieces that do no I/O: how the inode table is read, the names of
// inode states, how damage changes the exit value, and the check of one extent-map page.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>

#include "metadata.h"

namespace {
TEST(MetadataWalk, InodePairsPerRead) {
  struct {
    uint64_t inode_size, per_read;
  } cases[] = {
      {4096, 128}, {8192, 64}, {65536, 8}, {524288, 1},
      {12288, 0},    // pairs of 24 KiB do not tile 1 MiB
      {1048576, 0},  // one pair is larger than a read
      {uint64_t{1} << 40, 0},
  };
  for (auto &c : cases) {
    metadata_walk w = metadata_walk_of(itable_geometry{1 << 20, c.inode_size, 1000, 1ull << 40});
    EXPECT_EQ(w.per_read, c.per_read) << c.inode_size;
    EXPECT_EQ(w.geo.inode_size, c.inode_size);
  }
}

TEST(MetadataWalk, InodeStateNames) {
  const char *names[] = {"UNLINK", "FREE", "NORMAL", "ERROR", "INIT", "PBLOCK_FREE", "UNKNOWN", "UNKNOWN", "UNKNOWN"};
  const uint64_t states[] = {0, 1, 2, 3, 4, 5, 6, 7, UINT64_MAX};
  for (size_t i = 0; i < sizeof states / sizeof states[0]; ++i)
    EXPECT_STREQ(zdm_inode_state_name(states[i]), names[i]) << states[i];
}

TEST(MetadataWalk, DamageReplacesAVerdictButNotAFailure) {
  struct {
    int before, after;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {5, 5}, {12, 12}, {117, 117}};
  for (auto &c : cases) {
    task_stat stat{};
    stat.error = c.before;
    metadata_mark_damaged(&stat);
    EXPECT_EQ(stat.error, c.after) << c.before;
  }
}

// An extent-map page of good entries; the inode block carries only its number.
struct ExtentPage {
  alignas(4096) unsigned char page[8192] = {};
  alignas(4096) unsigned char inode[4096] = {};
  explicit ExtentPage(uint64_t ino) {
    memcpy(inode + offsetof(zdm_inode_ondisk_t, i_no), &ino, sizeof ino);
    for (int e = 0; e < 128; ++e) {
      unsigned char *entry = page + e * 64;
      uint32_t state = e % 4 + 1;
      memcpy(entry + 12, &state, sizeof state);
      entry[16] = static_cast<unsigned char>(e);
      seal(e);
    }
  }
  void seal(int e) {
    unsigned char *entry = page + e * 64;
    uint32_t sum = XXH32(entry + 12, 52, 0);
    memcpy(entry + 8, &sum, sizeof sum);
  }
  int check(uint64_t page_offset, uint64_t base, std::string *out) {
    testing::internal::CaptureStdout();
    int bad = zdm_verify_v1_extent_page(inode, page, page_offset, &base);
    *out = testing::internal::GetCapturedStdout();
    return bad;
  }
};

TEST(ExtentPageCheck, CountsEveryEntryWithAWrongChecksum) {
  ExtentPage p(77);
  std::string out;
  EXPECT_EQ(p.check(4 << 20, 0, &out), 0);
  EXPECT_EQ(out, "");

  p.page[0 * 64 + 8] ^= 1;    // the stored checksum
  p.page[5 * 64 + 63] ^= 1;   // the last byte covered
  p.page[127 * 64 + 12] ^= 1; // the first byte covered
  p.page[9 * 64 + 0] ^= 0xff; // the magic, which is not checked
  p.page[9 * 64 + 7] ^= 0xff;
  EXPECT_EQ(p.check(4 << 20, 16384, &out), 3);
  EXPECT_EQ(out,
            "entry: inode_extent 77, result: ERROR_CHECKSUM, offset: 4194304, iblock 16384\n"
            "entry: inode_extent 77, result: ERROR_CHECKSUM, offset: 4194624, iblock 16389\n"
            "entry: inode_extent 77, result: ERROR_CHECKSUM, offset: 4202432, iblock 16511\n");

  // Each check numbers the page's entries from its base again.
  std::string again;
  EXPECT_EQ(p.check(4 << 20, 16384, &again), 3);
  EXPECT_EQ(again, out);
}

TEST(ExtentPageCheck, AZeroPageIsAllBad) {
  ExtentPage p(1);
  memset(p.page, 0, sizeof p.page);
  std::string out;
  EXPECT_EQ(p.check(0, 0, &out), 128);
}
}  // namespace
