// The event driver: descriptors put on the default loop for the engines.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include "evdriver_env.h"

namespace {
// One handler call as the driver passed it, kept in order in g_calls.
struct Call {
  int fd;
  int index;
  void *priv;
  int readable;
  int writable;
  int error;
};
// Global because the handler is a plain function pointer; each test clears it first.
std::vector<Call> g_calls;

// Reading the eventfd resets its counter, so the descriptor stops being readable and one signal
// gives one call; on a zero counter the nonblocking read just fails.
int record_call(int fd, int index, void *priv, int readable, int writable, int error) {
  g_calls.push_back({fd, index, priv, readable, writable, error});
  uint64_t n;
  (void)!read(fd, &n, sizeof n);
  return 0;
}

// Adds 1 to the eventfd counter, which makes the descriptor readable.
void signal(int fd) {
  uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), 8);
}

TEST(EventDriver, HandlerGetsItsDescriptorPrivateDataAndFlags) {
  g_calls.clear();
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int token = 0;
  ASSERT_EQ(evdriver.ev_register(evdriver.handle, fd, record_call, &token, 1, 0), 0);
  signal(fd);
  // One pass of the default loop that never blocks, so a handler that is not ready leaves the test
  // running instead of hanging it.
  ev_run(ev_default_loop(0), EVRUN_NOWAIT);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].fd, fd);
  EXPECT_EQ(g_calls[0].index, 0);
  EXPECT_EQ(g_calls[0].priv, &token);
  EXPECT_EQ(g_calls[0].readable, 1);
  EXPECT_EQ(g_calls[0].writable, 0);
  EXPECT_EQ(g_calls[0].error, 0);
  EXPECT_EQ(evdriver.ev_unregister(evdriver.handle, fd, 0), 0);
  close(fd);
}

TEST(EventDriver, UnregisterRemovesTheEarlierOfTwoRegistrations) {
  g_calls.clear();
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int first = 1, second = 2;
  ASSERT_EQ(ev_register(nullptr, fd, record_call, &first, 1, 0), 0);
  ASSERT_EQ(ev_register(nullptr, fd, record_call, &second, 1, 0), 0);
  // Of the two registrations on the same descriptor, this drops the first one only.
  ASSERT_EQ(ev_unregister(nullptr, fd, 0), 0);

  signal(fd);
  ev_run(ev_default_loop(0), EVRUN_NOWAIT);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].priv, &second);

  ASSERT_EQ(ev_unregister(nullptr, fd, 0), 0);
  EXPECT_EQ(ev_unregister(nullptr, fd, 0), -1) << "nothing left for this descriptor";
  signal(fd);
  ev_run(ev_default_loop(0), EVRUN_NOWAIT);
  EXPECT_EQ(g_calls.size(), 1u) << "a removed registration is never called";
  close(fd);
}

TEST(EventDriver, UnknownDescriptorIsRefused) { EXPECT_EQ(ev_unregister(nullptr, 12345, 0), -1); }

// An eventfd is writable right away, so one loop pass calls the handler without any signal.
TEST(EventDriver, WritableInterest) {
  g_calls.clear();
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_EQ(ev_register(nullptr, fd, record_call, nullptr, 0, 1), 0);
  ev_run(ev_default_loop(0), EVRUN_NOWAIT);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].readable, 0);
  EXPECT_EQ(g_calls[0].writable, 1);
  ASSERT_EQ(ev_unregister(nullptr, fd, 0), 0);
  close(fd);
}
}  // namespace
