// The bitmap repair on a read-only default engine, as the whole-metadata repair runs it:
// every write goes through an engine of its own, shifted for a "pblk" view.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../../services/zdm/tools/evdriver_env.h"
#include "repair.h"
#include "test_support.h"
#include "volume_layout.h"
#include "zdm/ioengine.h"

namespace {
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kBitmapStart = 2 * kMiB;  // the fixture's s_first_bitmap_block
constexpr uint64_t kPblk = 0x13000000;

class BitmapRepairTest : public ::testing::Test {
 protected:
  void SetUp() override { image_ = scratch_path(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override {
    ioengine_default_fini();
    unlink(image_.c_str());
  }
  std::string read_file() { return read_whole_file(image_); }
  void damage_page(uint64_t base, uint64_t page) {
    int fd = open(image_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "_BROKEN_", 8, static_cast<off_t>(base + kBitmapStart + page * 4096)), 8);
    close(fd);
  }
  // Runs the repair on a read-only default engine named `engine`; returns what it printed.
  std::string repair(const char *engine) {
    stat_.args.ioengine = engine;
    stat_.args.path = image_.c_str();
    stat_.iobuf = iobuf_;
    EXPECT_EQ(ioengine_default_init(&evdriver, engine, image_.c_str(), O_RDONLY), 0);
    ::testing::internal::CaptureStdout();
    run_as_task(&stat_, [&](task_stat *s) {
      zdm_sb_t sb{};
      ASSERT_EQ(zdm_sb_load(&sb), 0);
      zdm_repair_zmap(&sb, s);
      zdm_sb_destroy(&sb);
    });
    return ::testing::internal::GetCapturedStdout();
  }
  std::string image_;
  task_stat stat_{};
  alignas(4096) char iobuf_[8192] = {};
};

struct ViewCase {
  const char *engine;
  const char *image_args;
  uint64_t base;  // device byte of the volume's offset 0
};

TEST_F(BitmapRepairTest, WritesThroughItsOwnEngineAtTheDeviceOffsets) {
  for (const ViewCase &c : {ViewCase{"libaio", "", 0}, ViewCase{"pblk", "--pblk", kPblk}}) {
    build_image(image_, c.image_args);
    damage_page(c.base, 5);
    std::string before = read_file();

    std::string out = repair(c.engine);
    EXPECT_EQ(stat_.error, 0) << c.engine;
    // Printed offsets are the volume's own, whatever the writes were shifted by.
    EXPECT_EQ(out, "Repairing zdm zmap ...... \nRepair zmap page index:5 at " + std::to_string(kBitmapStart + 5 * 4096) +
                       " Done\n1 success, 0 failed\n")
        << c.engine;

    std::string after = read_file();
    ASSERT_EQ(after.size(), before.size()) << c.engine << ": nothing is written past the volume";
    std::string page = after.substr(c.base + kBitmapStart + 5 * 4096, 4096);
    EXPECT_EQ(page.substr(0, 8), "_blkbmp_") << c.engine;
    EXPECT_EQ(page.substr(16), std::string(4080, '\xff')) << c.engine;
    for (uint64_t replica : {0x10000u, 0x12000u}) {
      zdm_sb_ondisk_t sb;
      memcpy(&sb, after.data() + c.base + replica, sizeof sb);
      EXPECT_EQ(sb.s_crash_count, 4u) << c.engine;
      EXPECT_EQ(sb.s_header.generation, 2u) << c.engine;
    }
    // Outside the page and the two replicas the file is unchanged.
    for (uint64_t at : {c.base + kBitmapStart + 5 * 4096, c.base + 0x10000, c.base + 0x12000})
      after.replace(at, 4096, before.substr(at, 4096));
    EXPECT_TRUE(after == before) << c.engine;

    ioengine_default_fini();
    stat_ = task_stat{};
  }
}

TEST_F(BitmapRepairTest, NoWritableEngineMeansNothingIsWritten) {
  build_image(image_, "");
  damage_page(0, 1);
  std::string before = read_file();
  std::string path = image_;
  // The device can be read through the open default engine but no longer be opened again.
  stat_.args.ioengine = "libaio";
  stat_.args.path = path.c_str();
  stat_.iobuf = iobuf_;
  ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", path.c_str(), O_RDONLY), 0);
  std::string moved = path + ".moved";
  ::testing::internal::CaptureStdout();
  run_as_task(&stat_, [&](task_stat *s) {
    zdm_sb_t sb{};
    ASSERT_EQ(zdm_sb_load(&sb), 0);
    // The run measures its device once, as it was opened; then the path goes away.
    uint64_t device_end = 0;
    ASSERT_TRUE(volume_device_end(s, &device_end));
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    zdm_repair_zmap(&sb, s);
    zdm_sb_destroy(&sb);
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(rename(moved.c_str(), path.c_str()), 0);
  EXPECT_EQ(out, "ioengine_init failed: " + path + "\n");
  EXPECT_EQ(stat_.error, 5);
  EXPECT_TRUE(read_file() == before);
}

}  // namespace
