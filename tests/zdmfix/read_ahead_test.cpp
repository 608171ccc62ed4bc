// Reads kept in flight: the engine's started reads on both ways of doing the I/O (io_uring and
// a libaio context), and the scans' read queue over them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "evdriver_env.h"
#include "read_queue.h"
#include "test_support.h"
#include "zdm/ioengine.h"

namespace {
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kFile = 8 * kMiB;

// Byte i of the test file; every 4096-byte block differs from its neighbours.
unsigned char byte_at(uint64_t i) { return static_cast<unsigned char>((i / 4096) * 7 + i % 251); }

bool holds_file_bytes(const char *data, uint64_t offset, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i)
    if (static_cast<unsigned char>(data[i]) != byte_at(offset + i)) return false;
  return true;
}

// Parameter: true runs the engines on a libaio context instead of io_uring.
class ReadAheadTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) setenv("ZDMFIX_TEST_AIO", "1", 1);
    path_ = scratch_path(std::string("read_ahead_") + (GetParam() ? "aio" : "uring"));
    std::string bytes(kFile, '\0');
    for (uint64_t i = 0; i < kFile; ++i) bytes[i] = static_cast<char>(byte_at(i));
    int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    ASSERT_EQ(ioengine_default_init(&evdriver, "libaio", path_.c_str(), O_RDONLY), 0);
  }
  void TearDown() override {
    ioengine_default_fini();
    unlink(path_.c_str());
    unsetenv("ZDMFIX_TEST_FAULTS");
    unsetenv("ZDMFIX_TEST_AIO");
  }
  std::string path_;
  task_stat stat_{};
};

TEST_P(ReadAheadTest, ManyReadsInFlightEachEndWithItsOwnResult) {
  // More reads than the engine's queue holds at once; one of them touches a failing range and
  // one runs past the end of the file.
  setenv("ZDMFIX_TEST_FAULTS", "r:0x2a000:0x1000", 1);
  constexpr int kReads = 80;
  void *mem = nullptr;
  ASSERT_EQ(posix_memalign(&mem, 4096, kReads * 8192), 0);
  char *buf = static_cast<char *>(mem);
  std::vector<int> results(kReads, 1);
  run_as_task(&stat_, [&](task_stat *) {
    std::vector<ioengine_read *> reads;
    for (int i = 0; i < kReads; ++i) {
      uint64_t at = i == kReads - 1 ? kFile - 4096 : static_cast<uint64_t>(i) * 8192;
      reads.push_back(ioengine_start_read(ioengine_get_default(), buf + i * 8192, 8192, at));
    }
    // Waited for in another order than started.
    for (int i = kReads - 1; i >= 0; --i) results[i] = ioengine_co_wait_read(reads[i]);
  });
  for (int i = 0; i < kReads - 1; ++i) {
    if (i == 0x2a000 / 8192) {
      EXPECT_EQ(results[i], -EIO) << i;
      continue;
    }
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_TRUE(holds_file_bytes(buf + i * 8192, i * 8192, 8192)) << i;
  }
  EXPECT_EQ(results[kReads - 1], -EIO) << "the second half lies past the end";
  free(mem);
}

TEST_P(ReadAheadTest, TransfersAndRefusalsOfTheEngine) {
  int past_end = 1, negative = 1, write_ro = 1, good = 1;
  void *mem = nullptr;
  ASSERT_EQ(posix_memalign(&mem, 4096, 8192), 0);
  run_as_task(&stat_, [&](task_stat *) {
    good = ioengine_co_preadn(ioengine_get_default(), mem, 8192, 4096);
    past_end = ioengine_co_preadn(ioengine_get_default(), mem, 8192, kFile - 4096);
    negative = ioengine_co_preadn(ioengine_get_default(), mem, 4096, 0xfffffffffffff000ull);
    write_ro = ioengine_co_pwriten(ioengine_get_default(), mem, 4096, 0);
  });
  EXPECT_EQ(good, 0);
  EXPECT_EQ(past_end, -EIO);
  EXPECT_EQ(negative, -EINVAL) << "never read at the file position instead";
  EXPECT_EQ(write_ro, -EBADF);
  free(mem);
}

TEST_P(ReadAheadTest, AreaPiecesInOrderAndOnlyTheArea) {
  // The area is 3.5 MiB from byte 1 MiB; everything around it fails to read.
  setenv("ZDMFIX_TEST_FAULTS", "r:0:0x100000,r:0x480000:0x380000", 1);
  struct seen {
    uint64_t offset, length;
    int result;
    bool bytes_ok;
  };
  std::vector<seen> pieces;
  run_as_task(&stat_, [&](task_stat *) {
    area_reader area(kMiB, 3 * kMiB + kMiB / 2, kMiB, 3);
    for (;;) {
      read_piece p = area.next();
      if (!p.data) break;
      pieces.push_back({p.offset, p.length, p.result, holds_file_bytes(p.data, p.offset, p.length)});
    }
  });
  ASSERT_EQ(pieces.size(), 4u);
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].offset, kMiB + i * kMiB);
    EXPECT_EQ(pieces[i].length, i < 3 ? kMiB : kMiB / 2);
    EXPECT_EQ(pieces[i].result, 0) << i;
    EXPECT_TRUE(pieces[i].bytes_ok) << i;
  }
}

TEST_P(ReadAheadTest, AFailedPieceDoesNotSpoilTheOthers) {
  setenv("ZDMFIX_TEST_FAULTS", "r:0x201000:0x1000", 1);
  std::vector<int> results;
  run_as_task(&stat_, [&](task_stat *) {
    area_reader area(0, kFile, kMiB, 4);
    for (read_piece p = area.next(); p.data; p = area.next()) results.push_back(p.result);
  });
  std::vector<int> expected(8, 0);
  expected[2] = -EIO;
  EXPECT_EQ(results, expected);
}

TEST_P(ReadAheadTest, HeldPiecesKeepTheirBytesAndTagsFollowTheRanges) {
  // Three pieces held while more are read: their buffers must not be reused under them.
  bool intact = true;
  std::vector<uint64_t> tags;
  run_as_task(&stat_, [&](task_stat *) {
    read_queue q(5, 512 * 1024, 3);
    for (uint64_t i = 0; i < 12; ++i) q.push(i * 512 * 1024, 512 * 1024, 100 + i);
    std::vector<read_piece> held;
    uint64_t at, tag;
    while (q.peek(&at, &tag)) {
      read_piece p = q.pop();
      EXPECT_EQ(p.tag, tag);
      EXPECT_EQ(p.offset, at);
      tags.push_back(p.tag);
      held.push_back(p);
      if (held.size() > 3) held.erase(held.begin());
      for (const read_piece &h : held) intact = intact && h.result == 0 && holds_file_bytes(h.data, h.offset, h.length);
    }
    EXPECT_FALSE(q.pop().data) << "nothing left";
  });
  EXPECT_TRUE(intact);
  std::vector<uint64_t> expected;
  for (uint64_t i = 0; i < 12; ++i) expected.push_back(100 + i);
  EXPECT_EQ(tags, expected);
}

TEST_P(ReadAheadTest, LeavingWithReadsInFlightWaitsForThem) {
  // A queue dropped with reads still outstanding must not free buffers the kernel writes to
  // (the sanitizer build reports it if it does).
  run_as_task(&stat_, [&](task_stat *) {
    read_queue q(4, kMiB);
    for (uint64_t i = 0; i < 8; ++i) q.push(i * kMiB, kMiB);
    q.pop();
  });
  SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(Backends, ReadAheadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "libaio" : "io_uring"; });
}  // namespace
