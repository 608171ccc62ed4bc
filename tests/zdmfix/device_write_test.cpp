// Device writes and their check against the device's end: through the default engine, its
// "pblk" view, and a repair's own engine on a read-only default engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_write.h"
#include "evdriver_env.h"
#include "test_support.h"
#include "volume_layout.h"
#include "zdm/ioengine.h"

namespace {
// Device byte of a "pblk" view's offset 0; every "pblk" case adds it to the expected device byte,
// and its writer shifts volume offsets by it.
constexpr uint64_t kPblk = 0x13000000;

// One write scenario. The writer adds its shift to offset to get device_byte (kPblk for "pblk", 0
// for "libaio"), and the write must land there only when fits holds.
struct WriteCase {
  const char *what;
  const char *engine;    // "-i"
  int mode;              // of the default engine; read-only makes the writer open its own
  uint64_t file_size;    // bytes of the image file
  uint64_t offset;       // in the volume's view, before the writer's shift
  uint64_t length;
  uint64_t device_byte;  // where the write lands (or would) in the file
  // True exactly when device_byte + length <= file_size: last_block ends at 0x10000 + 4096 =
  // 0x11000, the file's size, so it fits; across_end ends at 0x13000, past 0x12800, so it is
  // refused.
  bool fits;
};

class DeviceWriteTest : public ::testing::TestWithParam<WriteCase> {
 protected:
  // Runs even after a failed ASSERT, so the next case's ioengine_default_init never meets an
  // engine left open.
  void TearDown() override {
    ioengine_default_fini();
    unlink(path_.c_str());
  }
  uint64_t file_size() {
    struct stat st {};
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
  }
  // Gives fewer than n bytes when the read is short or fails (a failed open makes pread return
  // -1), so a missing write fails the comparison instead of matching stale bytes.
  std::string file_bytes(uint64_t off, size_t n) {
    std::string out(n, '\0');
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = pread(fd, out.data(), n, static_cast<off_t>(off));
    close(fd);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
  // Whether any byte of the sparse file was ever written.
  bool holds_data() {
    // The file is made by ftruncate alone, so SEEK_DATA finds no data and returns -1 until some
    // byte is really written.
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    off_t at = lseek(fd, 0, SEEK_DATA);
    close(fd);
    return at >= 0;
  }
  std::string path_;
  task_stat stat_{};
};

TEST_P(DeviceWriteTest, WritesOnlyInsideTheDevice) {
  const WriteCase &c = GetParam();
  // One file per case: the run measures its device once.
  path_ = scratch_path(std::string("device_write_") + c.what);
  // The exact file size is the device end the writer measures; nothing else is written, so the
  // file stays sparse and holds_data can see any stray write.
  int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.file_size)), 0);
  close(fd);
  ASSERT_EQ(ioengine_default_init(&evdriver, c.engine, path_.c_str(), c.mode), 0);
  stat_.args.ioengine = c.engine;
  stat_.args.path = path_.c_str();

  void *block = nullptr;
  // A 4096-aligned buffer of the case's length, filled with 0x7e so the written bytes can be told
  // from the file's zeros.
  ASSERT_EQ(posix_memalign(&block, 4096, c.length), 0);
  memset(block, 0x7e, c.length);
  // Starts at 1, which is neither 0 nor -ENOSPC, so if the task never reaches the write, both
  // branches below fail.
  int rc = 1;
  bool both_fit = false;
  ::testing::internal::CaptureStdout();
  run_as_task(&stat_, [&](task_stat *s) {
    device_writer writer;
    ASSERT_TRUE(writer.open(s));
    // Checked apart from the write itself, so a refused write does not hide a wrong replica
    // answer.
    both_fit = zdm_super_replicas_fit(writer.engine(), writer.shift());
    rc = zdm_device_write(writer.engine(), "test block", block, c.length, c.offset + writer.shift());
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  free(block);

  // Holds in both branches: a regular file written past its end would have grown.
  EXPECT_EQ(file_size(), c.file_size) << "the file never grows";
  // The replicas end at volume offset 0x13000, shifted by kPblk for "pblk": own_engine_pblk has
  // kPblk + 0x13000 bytes and fits, own_engine_pblk_past has kPblk + 0x12800 and does not.
  EXPECT_EQ(both_fit, c.file_size >= (c.engine == std::string("pblk") ? kPblk : 0) + 0x13000);
  if (c.fits) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(file_bytes(c.device_byte, c.length), std::string(c.length, 0x7e));
    EXPECT_EQ(out.find("Refused to write test block"), std::string::npos) << out;
  } else {
    EXPECT_EQ(rc, -ENOSPC);
    EXPECT_FALSE(holds_data()) << "nothing written";
    // The message gives the device byte after the shift, not the volume offset, together with the
    // path and its measured size.
    std::string line = "Refused to write test block at offset:" + std::to_string(c.device_byte) +
                       ", size: " + std::to_string(c.length) + ": past the end of " + path_ + " (" +
                       std::to_string(c.file_size) + " bytes)\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceWriteTest,
    ::testing::Values(
        WriteCase{"last_block", "libaio", O_RDWR, 0x11000, 0x10000, 4096, 0x10000, true},
        WriteCase{"past_end", "libaio", O_RDWR, 0x11000, 0x12000, 4096, 0x12000, false},
        WriteCase{"across_end", "libaio", O_RDWR, 0x12800, 0x12000, 4096, 0x12000, false},
        WriteCase{"pblk_view_empty", "pblk", O_RDWR, 8 << 20, 0x10000, 4096, kPblk + 0x10000, false},
        WriteCase{"pblk_view_end", "pblk", O_RDWR, kPblk + 0x13000, 0x12000, 4096, kPblk + 0x12000, true},
        WriteCase{"pblk_view_past", "pblk", O_RDWR, kPblk + 0x13000, 0x13000, 4096, kPblk + 0x13000, false},
        // A read-only default engine: the writer's own engine on the path, shifted for pblk.
        WriteCase{"own_engine", "libaio", O_RDONLY, 0x13000, 0x12000, 4096, 0x12000, true},
        WriteCase{"own_engine_pblk", "pblk", O_RDONLY, kPblk + 0x13000, 0x12000, 4096, kPblk + 0x12000, true},
        WriteCase{"own_engine_pblk_past", "pblk", O_RDONLY, kPblk + 0x12800, 0x12000, 4096, kPblk + 0x12000,
                  false},
        WriteCase{"own_engine_pblk_plain", "pblk", O_RDONLY, 8 << 20, 0x12000, 4096, kPblk + 0x12000, false}),
    [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.what); });

// UINT64_MAX - 4095 plus 4096 wraps to exactly 0, so a check based only on that sum being within
// the end would accept it; the write must still be refused.
TEST(DeviceWrite, AnOffsetThatWrapsIsRefused) {
  std::string path = scratch_path("device_write_wrap");
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kPblk + 0x100000), 0);
  close(fd);
  ASSERT_EQ(ioengine_default_init(&evdriver, "pblk", path.c_str(), O_RDWR), 0);
  task_stat run{};
  run.args.ioengine = "pblk";
  run.args.path = path.c_str();
  uint64_t end = 0;
  ASSERT_TRUE(volume_device_end(&run, &end));
  // The "pblk" view's end is the file size less kPblk: kPblk + 0x100000 - kPblk = 0x100000.
  EXPECT_EQ(end, 0x100000u);
  ::testing::internal::CaptureStdout();
  bool fits = true;
  run_as_task(&run, [&](task_stat *) {
    // Asked of the default engine directly, so no writer shift is added to the offset.
    fits = zdm_device_write_fits(ioengine_get_default(), "x", UINT64_MAX - 4095, 4096);
  });
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fits);
  ioengine_default_fini();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kPblk + 0x100000);
  unlink(path.c_str());
}
}  // namespace
