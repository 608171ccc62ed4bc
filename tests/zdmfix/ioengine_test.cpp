// I/O engines: transfers through the event loop, the "pblk" view, errors, descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "evdriver_env.h"
#include "test_support.h"
#include "zdm/coroutine.h"
#include "zdm/ioengine.h"
#include "zdm/logging.h"

namespace {
// Offset at which the pblk engine's view of the device begins: PblkShowsTheDeviceFromItsOffset
// checks that a write at engine offset 0x10000 lands at kPblk + 0x10000 in the file.
constexpr uint64_t kPblk = 0x13000000;

// Heap buffer aligned to 4096 bytes, filled with one byte value and freed on destruction; every
// transfer in these tests goes through one, and comparisons use p directly.
struct AlignedBlock {
  void *p = nullptr;
  explicit AlignedBlock(size_t n, int fill = 0) {
    EXPECT_EQ(posix_memalign(&p, 4096, n), 0);
    memset(p, fill, n);
  }
  ~AlignedBlock() { free(p); }
  char *bytes() { return static_cast<char *>(p); }
};

class EngineTest : public ::testing::Test {
 protected:
  // Each test gets its own scratch file named after the test, created empty and sized to 1 << 20 =
  // 1048576 bytes of zeros, which fixes the end-of-file offsets used by
  // ReadingPastTheEndIsAnError.
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');  // a table's rows are named "Test/row"
    path_ = scratch_path(name);
    int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
  }
  // Closes the default engine before the file is removed, then clears the fault and io_uring hooks
  // so that a hook set by one test cannot reach the engines of the next.
  void TearDown() override {
    ioengine_default_fini();
    unlink(path_.c_str());
    unsetenv("ZDMFIX_TEST_FAULTS");
    unsetenv("ZDMFIX_TEST_URING_ENTER");
    unsetenv("ZDMFIX_TEST_URING_MISSING");
  }
  // Reads n bytes at off straight from the file through a new descriptor, apart from any engine,
  // so checks see what actually reached the file.
  std::string file_bytes(uint64_t off, size_t n) {
    std::string out(n, '\0');
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(pread(fd, out.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
    close(fd);
    return out;
  }
  // Writes through the default engine, reads back ahead and plainly, and copies through a
  // second engine on a new file: all of it must succeed and land.
  void expect_both_engines_read_and_write() {
    ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", path_.c_str(), O_RDWR), 0);
    std::string backup = path_ + ".bak";
    // The second engine creates its own file and is opened with O_DIRECT, so it needs the aligned
    // buffers and an explicit size before any transfer.
    ioengine *second = ioengine_init(&evdriver, "libaio", backup.c_str(), O_RDWR | O_CREAT | O_DIRECT);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(ioengine_truncate(second, 1 << 20), 0);
    AlignedBlock out(8192, 0x5a), in(8192), copy(8192);
    // Results start at 1, not 0, so a task body that never ran leaves each expectation failing.
    int wrc = 1, rrc = 1, crc = 1, ahead = 1;
    run_as_task(&stat_, [&](task_stat *) {
      wrc = ioengine_co_pwriten(ioengine_get_default(), out.p, 8192, 4096);
      // Starts the read without suspending; ioengine_co_wait_read then suspends until it
      // completes, so the data read ahead at 4096 is what the second engine copies next.
      ioengine_read *r = ioengine_start_read(ioengine_get_default(), in.p, 8192, 4096);
      ahead = ioengine_co_wait_read(r);
      crc = ioengine_co_pwriten(second, in.p, 8192, 0);
      rrc = ioengine_co_preadn(second, copy.p, 8192, 0);
    });
    EXPECT_EQ(wrc, 0);
    EXPECT_EQ(ahead, 0);
    EXPECT_EQ(crc, 0);
    EXPECT_EQ(rrc, 0);
    // The bytes went out through the default engine at 4096, came back in, went out through the
    // second engine at 0 and came back again; a match proves both directions on both engines.
    EXPECT_EQ(memcmp(copy.p, out.p, 8192), 0);
    EXPECT_TRUE(file_bytes(4096, 8192) == std::string(8192, 0x5a)) << "the write did not land";
    ioengine_fini(second);
    unlink(backup.c_str());
  }
  std::string path_;
  task_stat stat_{};
};

TEST_F(EngineTest, WriteThenReadBackThroughTheLoop) {
  ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", path_.c_str(), O_RDWR), 0);
  AlignedBlock out(8192, 0x5a), in(8192);
  int wrc = 1, rrc = 1;
  // Transfers have to run inside a task: called directly they return -EPERM, as
  // TransferOutsideACoroutineIsRefused shows.
  run_as_task(&stat_, [&](task_stat *) {
    wrc = ioengine_co_pwriten(ioengine_get_default(), out.p, 8192, 4096);
    rrc = ioengine_co_preadn(ioengine_get_default(), in.p, 8192, 4096);
  });
  EXPECT_EQ(wrc, 0);
  EXPECT_EQ(rrc, 0);
  EXPECT_EQ(memcmp(in.p, out.p, 8192), 0);
  EXPECT_EQ(file_bytes(4096, 8192), std::string(8192, 0x5a));
  EXPECT_EQ(file_bytes(0, 4096), std::string(4096, '\0')) << "nothing outside the transfer changes";
}

TEST_F(EngineTest, PblkShowsTheDeviceFromItsOffset) {
  // The file has to reach past kPblk, here by 1 MiB, since every pblk offset is shifted by kPblk.
  ASSERT_EQ(truncate(path_.c_str(), kPblk + (1 << 20)), 0);
  ASSERT_EQ(ioengine_default_init(&evdriver, "pblk", path_.c_str(), O_RDWR), 0);
  AlignedBlock out(4096, 0x33);
  int rc = 1;
  run_as_task(&stat_, [&](task_stat *) { rc = ioengine_co_pwriten(ioengine_get_default(), out.p, 4096, 0x10000); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(file_bytes(kPblk + 0x10000, 4096), std::string(4096, 0x33));
  // The same offset in the unshifted file stays zero, so the write was not also made there.
  EXPECT_EQ(file_bytes(0x10000, 4096), std::string(4096, '\0'));
}

TEST_F(EngineTest, ReadingPastTheEndIsAnError) {
  ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", path_.c_str(), O_RDONLY), 0);
  AlignedBlock in(8192);
  int at_end = 0, across_end = 0;
  run_as_task(&stat_, [&](task_stat *) {
    // With a 1 MiB file, a 4096-byte read at 1048576 starts at the end, and the 8192-byte read at
    // 1048576 - 4096 = 1044480 finds only 4096 bytes; both short transfers are reported as -EIO,
    // not as a byte count.
    at_end = ioengine_co_preadn(ioengine_get_default(), in.p, 4096, 1 << 20);
    across_end = ioengine_co_preadn(ioengine_get_default(), in.p, 8192, (1 << 20) - 4096);
  });
  EXPECT_EQ(at_end, -EIO);
  EXPECT_EQ(across_end, -EIO) << "the short part is read, the rest is past the end";
}

TEST_F(EngineTest, RefusedSubmissionStillCompletesOnTheLoop) {
  ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", path_.c_str(), O_RDONLY), 0);
  AlignedBlock in(8192);
  int negative_offset = 0, write_on_readonly = 0;
  run_as_task(&stat_, [&](task_stat *) {
    // The kernel refuses both at submission; the answer still comes back through the loop.
    negative_offset = ioengine_co_preadn(ioengine_get_default(), in.p, 4096, 0x8000000000000000ull);
    // The file was opened O_RDONLY, so the write fails with EBADF.
    write_on_readonly = ioengine_co_pwriten(ioengine_get_default(), in.p, 4096, 0);
  });
  EXPECT_EQ(negative_offset, -EINVAL);
  EXPECT_EQ(write_on_readonly, -EBADF);
}

TEST_F(EngineTest, FaultHookFailsChosenRanges) {
  // A read over 0x1000–0x1FFF succeeds and one over 0x1000–0x2FFF fails, so a transfer fails as
  // soon as it touches the chosen range at 0x2000, not only when it lies wholly inside it.
  setenv("ZDMFIX_TEST_FAULTS", "r:0x2000:0x1000", 1);
  ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", path_.c_str(), O_RDONLY), 0);
  AlignedBlock in(8192);
  int before = 1, touching = 1;
  run_as_task(&stat_, [&](task_stat *) {
    before = ioengine_co_preadn(ioengine_get_default(), in.p, 4096, 0x1000);
    touching = ioengine_co_preadn(ioengine_get_default(), in.p, 8192, 0x1000);
  });
  EXPECT_EQ(before, 0);
  EXPECT_EQ(touching, -EIO);
}

// A sandbox that lets an io_uring be set up but refuses io_uring_enter (a seccomp filter):
// the engines notice it when they open and work through libaio instead.
TEST_F(EngineTest, RefusedSubmissionsToTheRingFallBackToLibaio) {
  setenv("ZDMFIX_TEST_URING_ENTER", "1", 1);  // EPERM
  expect_both_engines_read_and_write();
}

// Kernels whose io_uring lacks the plain read or write operation fail each such submission
// with EINVAL (5.1 to 5.5, which cannot list their operations either): the engines ask the
// kernel when they open and work through libaio instead.
class KernelWithoutOperationsTest : public EngineTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(KernelWithoutOperationsTest, EnginesFallBackToLibaio) {
  // Each row names what the simulated kernel lacks: the operation listing, or the read or the
  // write operation alone; every row must still end in working engines.
  setenv("ZDMFIX_TEST_URING_MISSING", GetParam(), 1);
  expect_both_engines_read_and_write();
}

// Names each row after its parameter, giving test names such as EnginesFallBackToLibaio/probe,
// whose '/' SetUp replaces when it names the scratch file.
INSTANTIATE_TEST_SUITE_P(Missing, KernelWithoutOperationsTest, ::testing::Values("probe", "read", "write"),
                         [](const ::testing::TestParamInfo<const char *> &row) { return std::string(row.param); });

// A submission the kernel did not take stays in the ring's queue; it must not be made later,
// with the next one, after its caller was told it failed (and may have reused the buffer).
TEST_F(EngineTest, SubmissionRefusedOnceIsNeverMadeLater) {
  ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", path_.c_str(), O_RDWR), 0);
  AlignedBlock refused_block(4096, 0x77), later(4096, 0x11), in(8192);
  int refused = 1, next = 1, back = 1;
  run_as_task(&stat_, [&](task_stat *) {
    // Set inside the task, after the engine has opened, so that only this one submission is
    // refused.
    setenv("ZDMFIX_TEST_URING_ENTER", "11", 1);  // EAGAIN
    refused = ioengine_co_pwriten(ioengine_get_default(), refused_block.p, 4096, 0);
    unsetenv("ZDMFIX_TEST_URING_ENTER");
    // The first submission after the hook is cleared; if the refused write were still queued it
    // would go in with this one and turn the zeros at offset 0 into 0x77.
    next = ioengine_co_pwriten(ioengine_get_default(), later.p, 4096, 4096);
    back = ioengine_co_preadn(ioengine_get_default(), in.p, 8192, 0);
  });
  // When the engine works through libaio the hook has no effect and the first write succeeds, so
  // there is no ring to check.
  if (refused == 0) GTEST_SKIP() << "io_uring is not allowed here: the engine uses libaio";
  EXPECT_EQ(refused, -EAGAIN);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(back, 0);
  EXPECT_TRUE(file_bytes(0, 4096) == std::string(4096, '\0')) << "the refused write was made after all";
  EXPECT_EQ(file_bytes(4096, 4096), std::string(4096, 0x11));
}

TEST_F(EngineTest, TransferOutsideACoroutineIsRefused) {
  ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", path_.c_str(), O_RDONLY), 0);
  AlignedBlock in(4096);
  // Called straight from the test thread, outside run_as_task.
  EXPECT_EQ(ioengine_co_preadn(ioengine_get_default(), in.p, 4096, 0), -EPERM);
}

TEST_F(EngineTest, OpenRefusals) {
  // Engine names are matched exactly and case-sensitively: "posix" is unknown, and so is "Libaio".
  EXPECT_EQ(ioengine_default_init(&evdriver, "posix", path_.c_str(), O_RDONLY), -EINVAL);
  EXPECT_FALSE(ioengine_is_known("posix"));
  EXPECT_FALSE(ioengine_is_known("Libaio"));
  EXPECT_TRUE(ioengine_is_known("libaio"));
  EXPECT_TRUE(ioengine_is_known("pblk"));
  std::string missing = path_ + ".missing";
  // Without O_CREAT a missing path gives -ENOENT, and the file is not created.
  EXPECT_EQ(ioengine_default_init(&evdriver, "libaio", missing.c_str(), O_RDWR), -ENOENT);
  EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the device is never created";
  EXPECT_LT(ioengine_default_init(&evdriver, "libaio", TEST_SCRATCH_DIR, O_RDONLY), 0) << "a folder is no device";
  // After these failed opens no default engine is left set.
  EXPECT_EQ(ioengine_get_default(), nullptr);
}

TEST_F(EngineTest, SecondEngineCreatesAndSizesAFile) {
  std::string backup = path_ + ".bak";
  // O_CREAT lets this engine create the file; the path and flags it was given come back through
  // the getters.
  ioengine *e = ioengine_init(&evdriver, "libaio", backup.c_str(), O_RDWR | O_CREAT | O_DIRECT);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(ioengine_get_path(e), backup.c_str());
  EXPECT_EQ(ioengine_get_oflag(e) & O_ACCMODE, O_RDWR);
  // 3 << 20 = 3145728 bytes, checked through stat rather than through the engine.
  EXPECT_EQ(ioengine_truncate(e, 3 << 20), 0);
  struct stat st {};
  ASSERT_EQ(stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3 << 20);
  ioengine_fini(e);
  unlink(backup.c_str());
}

// Lists this process's open descriptors from /proc/self/fd, skipping "." and ".." and the
// directory's own descriptor, which is open only during the listing.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR *d = opendir("/proc/self/fd");
  int own = dirfd(d);
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(d);
  return fds;
}

TEST_F(EngineTest, EveryDescriptorIsCloseOnExec) {
  // Taken before logging, the engines and the lock open anything, so only their descriptors count
  // as fresh.
  std::set<int> before = open_descriptors();
  std::string log = path_ + ".log";
  setenv("ZDM_LOG_TARGET", log.c_str(), 1);
  ASSERT_EQ(zdm_logging_init(), 0);
  ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", path_.c_str(), O_RDONLY), 0);
  // A second engine on the same file, through the pblk view, so the descriptors of both engines
  // are counted.
  ioengine *second = ioengine_init(&evdriver, "pblk", path_.c_str(), O_RDWR);
  ASSERT_NE(second, nullptr);
  task_stat lock_stat{};
  lock_stat.fd = -1;
  lock_stat.args.path = path_.c_str();
  ASSERT_GE(zdm_trylock(&lock_stat), 0);

  std::set<int> after = open_descriptors();
  int fresh = 0;
  for (int fd : after) {
    if (before.count(fd)) continue;
    ++fresh;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  // A lower bound: each fresh descriptor must be close-on-exec, whatever opened it.
  EXPECT_GE(fresh, 6) << "log, lock, and file plus eventfd of each engine";
  zdm_unlock(&lock_stat);
  ioengine_fini(second);
  zdm_logging_fini();
  unlink(log.c_str());
}
}  // namespace
