// io_uring through liburing: one submission per call, completions on an eventfd.
// Chosen over a kernel aio context because tearing an aio context down, at the latest when
// the process exits, waits for the kernel's RCU grace periods: tens of milliseconds added to
// every run of a program that may only read two blocks.
#include "uring.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "fault_hook.h"

namespace {
// io_uring_enter, or the refusal a test chose for it.
int enter_allowed(int ring_fd) {
  int rc = fault_hook_uring_enter();
  if (rc < 0) return rc;
  // Nothing to submit and nothing to wait for: only asks whether the call is allowed at all.
  return io_uring_enter(static_cast<unsigned>(ring_fd), 0, 0, 0, nullptr);
}

// Kernels 5.1 to 5.5 (5.4 among them) set rings up but know only the vectored reads and
// writes, and fail each plain read or write with EINVAL: every transfer would be an error
// where libaio serves. They cannot list their operations either, so a kernel without the
// list counts as one without reads and writes. 0, or -EOPNOTSUPP.
int reads_and_writes_supported(io_uring *ring, unsigned missing) {
  io_uring_probe *probe = (missing & kUringMissingProbe) ? nullptr : io_uring_get_probe_ring(ring);
  if (!probe) return -EOPNOTSUPP;
  const bool supported = io_uring_opcode_supported(probe, IORING_OP_READ) && !(missing & kUringMissingRead) &&
                         io_uring_opcode_supported(probe, IORING_OP_WRITE) && !(missing & kUringMissingWrite);
  io_uring_free_probe(probe);
  return supported ? 0 : -EOPNOTSUPP;
}

#ifdef ZDM_FAULT_HOOK
// An operation that no kernel knows: the kernel takes the entry and completes it with EINVAL.
constexpr uint8_t kUnknownOp = 0xff;
#endif
}  // namespace

int uring_queue::open(unsigned entries, int efd) {
  close();
  int rc = io_uring_queue_init(entries, &ring_, 0);
  if (rc < 0) return rc;
  open_ = true;
  missing_ = fault_hook_uring_missing();
  rc = reads_and_writes_supported(&ring_, missing_);
  if (rc < 0) {
    close();
    return rc;
  }
  // A sandbox may let a ring be set up and still refuse every submission to it (a seccomp
  // filter on io_uring_enter); every read would then fail, where libaio would serve.
  rc = enter_allowed(ring_.ring_fd);
  if (rc >= 0) rc = io_uring_register_eventfd(&ring_, efd);
  if (rc < 0) {
    close();
    return rc;
  }
  return 0;
}

void uring_queue::close() {
  if (open_) io_uring_queue_exit(&ring_);
  open_ = false;
}

int uring_queue::submit(bool write, int fd, void *buf, size_t len, uint64_t pos, void *tag) {
  // An offset of -1 would mean "the file position" to io_uring; no negative offset is valid.
  if (pos > static_cast<uint64_t>(LLONG_MAX)) return -EINVAL;
  // One entry carries at most 4 GiB - 1; the kernel moves at most about 2 GiB a call anyway,
  // and the engine completes a short transfer with further ones.
  len = std::min<size_t>(len, size_t{1} << 30);
  io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
  if (!sqe) return -EAGAIN;  // entries refused earlier still wait for the kernel
  if (write)
    io_uring_prep_write(sqe, fd, buf, static_cast<unsigned>(len), pos);
  else
    io_uring_prep_read(sqe, fd, buf, static_cast<unsigned>(len), pos);
  io_uring_sqe_set_data(sqe, tag);
#ifdef ZDM_FAULT_HOOK
  // Playing a kernel without this operation: it fails the entry as one it does not know.
  if (missing_ & (write ? kUringMissingWrite : kUringMissingRead)) sqe->opcode = kUnknownOp;
#endif

  // The kernel takes entries in order: this one is taken when all that wait are.
  const int waiting = static_cast<int>(io_uring_sq_ready(&ring_));
  int rc = fault_hook_uring_enter();
  if (rc == 0) {
    do {
      rc = io_uring_submit(&ring_);
    } while (rc == -EINTR);
  }
  if (rc == waiting) return 0;
  // Not taken. The entry stays in the queue and the kernel reads it with the next submission,
  // so it becomes a no-op without a tag there: the caller completes this transfer with the
  // error, and a buffer it may release by then is never touched.
  io_uring_prep_nop(sqe);
  io_uring_sqe_set_data(sqe, nullptr);
  return rc < 0 ? rc : -EAGAIN;
}
