// Replica verdicts, the guarded replica copy and the superblock load of the platform layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "evdriver_env.h"
#include "test_support.h"
#include "volume_layout.h"
#include "zdm/ioengine.h"
#include "zdm/zdm_sb.h"

namespace {
// Two good replicas give GOOD, exactly one good replica gives NEED_REPAIR, and no good replica
// gives CANNOT_REPAIR, whatever the two errors are.
TEST(ReplicaVerdict, CombinesTwoStatuses) {
  struct {
    int a, b, result;
  } cases[] = {
      {ZDM_METADATA_GOOD, ZDM_METADATA_GOOD, ZDM_RESULT_GOOD},
      {ZDM_METADATA_GOOD, ZDM_METADATA_ERROR_LENGTH, ZDM_RESULT_NEED_REPAIR},
      {ZDM_METADATA_ERROR_IO, ZDM_METADATA_GOOD, ZDM_RESULT_NEED_REPAIR},
      {ZDM_METADATA_ERROR_IO, ZDM_METADATA_ERROR_CHECKSUM, ZDM_RESULT_CANNOT_REPAIR},
      {ZDM_METADATA_ERROR_MAGIC, ZDM_METADATA_ERROR_MAGIC, ZDM_RESULT_CANNOT_REPAIR},
  };
  for (auto &c : cases) EXPECT_EQ(zdm_get_result(c.a, c.b), c.result) << c.a << "," << c.b;
}

// err_str and res_str are indexed directly by the status codes and result codes.
TEST(ReplicaVerdict, PrintedNames) {
  EXPECT_STREQ(err_str[ZDM_METADATA_GOOD], "OK");
  EXPECT_STREQ(err_str[ZDM_METADATA_ERROR_IO], "ERROR_IO");
  EXPECT_STREQ(err_str[ZDM_METADATA_ERROR_MAGIC], "ERROR_MAGIC");
  EXPECT_STREQ(err_str[ZDM_METADATA_ERROR_LENGTH], "ERROR_LENGTH");
  EXPECT_STREQ(err_str[ZDM_METADATA_ERROR_CHECKSUM], "ERROR_CHECKSUM");
  EXPECT_STREQ(res_str[ZDM_RESULT_GOOD], "Good");
  EXPECT_STREQ(res_str[ZDM_RESULT_NEED_REPAIR], "Bad and needs repair");
  EXPECT_STREQ(res_str[ZDM_RESULT_CANNOT_REPAIR], "Bad and cannot repair");
  EXPECT_STREQ(res_str[ZDM_RESULT_REPAIR_FAILED], "Repair failed");
  EXPECT_STREQ(res_str[ZDM_RESULT_REPAIR_SUCCEED], "Repair succeed");
}

// Each test gets its own scratch image named after the test; TearDown closes the default engine
// before the file is unlinked.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { image_ = scratch_path(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override {
    ioengine_default_fini();
    unlink(image_.c_str());
  }
  std::string read_file() { return read_whole_file(image_); }
  std::string image_;
  task_stat stat_{};
};

// Replica B is broken, and zdm_repair_from_ab copies from the first offset to the second. With
// 4096-byte replicas, 0x10000 and 0x10800 overlap, and equal offsets overlap fully, so both pairs
// are refused with REPAIR_FAILED. 0x12000 lies clear of 0x10000, so that copy succeeds with 0.
TEST_F(DeviceTest, CopyBetweenOverlappingBlocksIsRefusedNotAborted) {
  build_image(image_, "--super-b bad_checksum");
  ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", image_.c_str(), O_RDWR), 0);
  // The file is read before any repair, so the comparison below sees the untouched image.
  std::string before = read_file();
  int close_pair = -1, far_pair = -1;
  stat_.args.ioengine = "libaio";
  uint64_t device_end = 0;
  ASSERT_TRUE(volume_device_end(&stat_, &device_end));  // every write is checked against it
  run_as_task(&stat_, [&](task_stat *) {
    close_pair = zdm_repair_from_ab(0x10000, 0x10000 + 2048);  // inode size 2048 on disk
    int same = zdm_repair_from_ab(0x10000, 0x10000);
    EXPECT_EQ(same, ZDM_RESULT_REPAIR_FAILED);
    far_pair = zdm_repair_from_ab(0x10000, 0x12000);
  });
  EXPECT_EQ(close_pair, ZDM_RESULT_REPAIR_FAILED);
  EXPECT_EQ(far_pair, 0);
  std::string after = read_file();
  EXPECT_EQ(after.substr(0x12000, 4096), before.substr(0x10000, 4096)) << "replica B now equals A";
  // Putting B's old bytes back must restore the original file exactly, so a write anywhere else
  // fails the test.
  after.replace(0x12000, 4096, before.substr(0x12000, 4096));
  EXPECT_TRUE(after == before) << "nothing but replica B changed";
}

// Fixture options for the image, the expected load result and, on success, the generation
// expected.
struct LoadCase {
  const char *image_args;
  int result;
  uint64_t generation;  // of the replica taken, when loaded
};

// When both replicas are valid, the higher generation wins: 5 against 7 gives 7, and 8 against 7
// gives 8. A bad replica is passed over even when its generation is higher, so with A bad at 9, B
// at 2 is taken. Two bad replicas give -EUCLEAN, and an image cut short gives -EIO.
TEST_F(DeviceTest, SuperblockLoadTakesAValidReplica) {
  const LoadCase cases[] = {
      {"", 0, 1},
      {"--gen-a 5 --gen-b 7", 0, 7},
      {"--gen-a 8 --gen-b 7", 0, 8},
      {"--super-a bad_checksum --gen-a 9 --gen-b 2", 0, 2},
      {"--super-b zero --gen-a 3", 0, 3},
      {"--super-a bad_magic --super-b bad_length", -EUCLEAN, 0},
      {"--truncate 0x10000", -EIO, 0},
      {"--pblk", -EUCLEAN, 0},  // the volume lies behind the pblk offset; plain view sees zeros
  };
  for (const LoadCase &c : cases) {
    build_image(image_, c.image_args);
    // Each case rebuilds the image, so the engine is opened for each case and closed at the end of
    // the loop, before the next build.
    ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", image_.c_str(), O_RDONLY), 0);
    zdm_sb_t sb{};
    // rc starts at 1, which no case expects, so a body that never ran fails the check.
    int rc = 1;
    run_as_task(&stat_, [&](task_stat *) { rc = zdm_sb_load(&sb); });
    EXPECT_EQ(rc, c.result) << c.image_args;
    if (rc == 0) {
      EXPECT_EQ(sb.zdm_disk_sb.s_header.generation, c.generation) << c.image_args;
      EXPECT_EQ(sb.zdm_disk_sb.s_inode_size, 4096u);
      EXPECT_EQ(sb.zdm_disk_sb.s_first_inode_block, 1u);
      // Only a successful load leaves a superblock to destroy.
      zdm_sb_destroy(&sb);
    }
    ioengine_default_fini();
  }
}

// A pblk image gives -EUCLEAN through the plain view but loads through the "pblk" engine. Here B,
// at generation 4, is taken because A has a bad length.
TEST_F(DeviceTest, SuperblockLoadThroughThePblkView) {
  build_image(image_, "--pblk --super-a bad_length --gen-b 4");
  ASSERT_EQ(ioengine_default_init(&evdriver, "pblk", image_.c_str(), O_RDONLY), 0);
  zdm_sb_t sb{};
  int rc = 1;
  run_as_task(&stat_, [&](task_stat *) { rc = zdm_sb_load(&sb); });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(sb.zdm_disk_sb.s_header.generation, 4u);
  zdm_sb_destroy(&sb);
}
}  // namespace
