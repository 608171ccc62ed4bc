// Task launch: access modes, the task table and tasks that end before any transfer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "evdriver_env.h"
#include "test_support.h"
#include "zdm/ioengine.h"

namespace {
// Each test builds its own image named after the test; TearDown closes the default engine and
// frees the I/O buffer a launch may have allocated.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = scratch_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
    build_image(image_);
  }
  void TearDown() override {
    ioengine_default_fini();
    free(stat_.iobuf);
    unlink(image_.c_str());
  }
  // Resets stat_ and fills in both the table indices and their names for one target and action
  // pair.
  void prepare(int target, int action) {
    stat_ = task_stat{};
    stat_.fd = -1;
    stat_.args.ioengine = "libaio";
    stat_.args.path = image_.c_str();
    stat_.args.target = g_target_table[target].name;
    stat_.args.action = g_action_table[action].name;
    stat_.target = target;
    stat_.action = action;
  }
  std::string image_;
  task_stat stat_{};
};

// Task body that sets error 22 and ends through zdm_task_done before any transfer, so it never
// suspends.
void ends_at_once(void *arg) {
  static_cast<task_stat *>(arg)->error = 22;
  zdm_task_done();
}

TEST_F(LaunchTest, TaskThatEndsBeforeAnyTransferDoesNotWaitForTheLoop) {
  ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", image_.c_str(), O_RDONLY), 0);
  zdm_run_task(&stat_, ends_at_once);  // hangs here if the loop were run after the early break
  EXPECT_EQ(stat_.error, 22);

  // The loop still serves a task that does suspend, after the forgotten break.
  void *buf = nullptr;
  ASSERT_EQ(posix_memalign(&buf, 4096, 4096), 0);
  int reads = 0;
  run_as_task(&stat_, [&](task_stat *) {
    // Counts successful reads; three in a row at 0x10000 show that the loop still completes
    // transfers.
    for (int i = 0; i < 3; ++i) reads += ioengine_co_preadn(ioengine_get_default(), buf, 4096, 0x10000) == 0;
  });
  EXPECT_EQ(reads, 3);
  free(buf);
}

TEST_F(LaunchTest, TaskThatEndsWithoutBreakingTheLoopAfterTransfersStillEnds) {
  ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", image_.c_str(), O_RDONLY), 0);
  void *buf = nullptr;
  ASSERT_EQ(posix_memalign(&buf, 4096, 4096), 0);
  static void *s_buf;
  s_buf = buf;
  // zdm_run_task takes a plain function pointer, so the lambda cannot capture and the buffer is
  // passed through a static.
  zdm_run_task(&stat_, [](void *) { ioengine_co_preadn(ioengine_get_default(), s_buf, 4096, 0); });
  free(buf);
  // Getting here shows zdm_run_task returned after a task that ended without zdm_task_done.
  SUCCEED();
}

struct ModeCase {
  int target;
  int action;
  int access;
};

TEST_F(LaunchTest, DefaultEngineAccessMode) {
  const ModeCase cases[] = {
      {ZDM_TARGET_SUPER, ZDM_ACTION_SCAN, O_RDONLY},
      {ZDM_TARGET_ITABLE, ZDM_ACTION_BACKUP, O_RDONLY},
      {ZDM_TARGET_SUPER, ZDM_ACTION_REPAIR, O_RDWR},
      {ZDM_TARGET_ITABLE, ZDM_ACTION_RESET, O_RDWR},
      {ZDM_TARGET_METADATA, ZDM_ACTION_REPAIR, O_RDONLY},  // writes only through its own engines
  };
  for (const ModeCase &c : cases) {
    prepare(c.target, c.action);
    stat_.args.option = "ino=99999";  // keeps every task away from the device's contents
    zdm_launch_task(&stat_);
    ASSERT_NE(ioengine_get_default(), nullptr);
    // Only the access-mode bits are compared, since the engine may carry other open flags.
    EXPECT_EQ(ioengine_get_oflag(ioengine_get_default()) & O_ACCMODE, c.access)
        << g_target_table[c.target].name << " " << g_action_table[c.action].name;
    ioengine_default_fini();
    free(stat_.iobuf);
    stat_.iobuf = nullptr;
  }
}

// A missing path fails at engine open, giving error ENOENT and no I/O buffer; with the real image
// the engine opens and a 4096-aligned buffer is allocated, and error 22 follows because the extent
// scan entry of the table is empty, as TaskTable shows.
TEST_F(LaunchTest, EngineFailureComesBeforeTheTaskTable) {
  prepare(ZDM_TARGET_EXTENT, ZDM_ACTION_SCAN);
  std::string missing = image_ + ".missing";
  stat_.args.path = missing.c_str();
  zdm_launch_task(&stat_);
  EXPECT_EQ(stat_.error, ENOENT);
  EXPECT_EQ(stat_.iobuf, nullptr);

  prepare(ZDM_TARGET_EXTENT, ZDM_ACTION_SCAN);
  zdm_launch_task(&stat_);
  EXPECT_EQ(stat_.error, 22);
  ASSERT_NE(stat_.iobuf, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stat_.iobuf) % 4096, 0u);
}

// Counts the non-null entries over every target and action pair.
TEST(TaskTable, SixteenPairsAreFilled) {
  int filled = 0;
  for (int t = 0; t < ZDM_TARGET_COUNT; ++t)
    for (int a = 0; a < ZDM_ACTION_COUNT; ++a) filled += g_task_functions[t][a] != nullptr;
  EXPECT_EQ(filled, 16);
  EXPECT_EQ(g_task_functions[ZDM_TARGET_SUPER][ZDM_ACTION_SCAN], zdm_scan_super_handler);
  EXPECT_EQ(g_task_functions[ZDM_TARGET_EXTENT][ZDM_ACTION_SCAN], nullptr);
  EXPECT_EQ(g_task_functions[ZDM_TARGET_METADATA][ZDM_ACTION_REPAIR], zdm_repair_metadata);
}
}  // namespace
