// Test builds only: fail transfers that touch chosen byte ranges of a path.
#pragma once

#include <cstddef>
#include <cstdint>

// 0, or the negative error number a transfer of `len` bytes at device byte `pos` must end with.
int fault_hook_check(bool write, uint64_t pos, size_t len);
// Notes a transfer about to be made, for tests that check which bytes a program touches.
void fault_hook_trace(bool write, uint64_t pos, size_t len);
// Stops the process before the transfer chosen by the test (ZDMFIX_TEST_STOP_AT), if this is it.
void fault_hook_stop_point();
// 0, or the negative error number with which io_uring_enter is to be refused, as a sandbox
// that filters it would (ZDMFIX_TEST_URING_ENTER: an error number, such as 1 for EPERM).
int fault_hook_uring_enter();
// What the kernel's io_uring is to lack, as older kernels do (ZDMFIX_TEST_URING_MISSING): a
// set of the bits below. A kernel without the probe (before 5.6) lacks reads and writes too.
// A ring takes each read or write it lacks and fails it with EINVAL, as such kernels do.
enum : unsigned {
  kUringMissingProbe = 1u << 0,
  kUringMissingRead = 1u << 1,
  kUringMissingWrite = 1u << 2,
};
unsigned fault_hook_uring_missing();
// True when the engines are to use a libaio context even where io_uring is allowed, so that
// the tests cover both ways of doing the I/O (ZDMFIX_TEST_AIO set and not empty).
bool fault_hook_force_aio();
