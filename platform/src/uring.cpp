// io_uring through its system calls: one submission per call, completions on an eventfd.
// Chosen over a kernel aio context because tearing an aio context down, at the latest when
// the process exits, waits for the kernel's RCU grace periods: tens of milliseconds added to
// every run of a program that may only read two blocks.
#include "uring.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {
int sys_setup(unsigned entries, io_uring_params *p) {
  return static_cast<int>(syscall(__NR_io_uring_setup, entries, p));
}
int sys_enter(int fd, unsigned to_submit) {
  return static_cast<int>(syscall(__NR_io_uring_enter, fd, to_submit, 0, 0, nullptr, 0));
}
int sys_register(int fd, unsigned opcode, const void *arg, unsigned nr) {
  return static_cast<int>(syscall(__NR_io_uring_register, fd, opcode, arg, nr));
}
void *map_ring(int fd, size_t size, off_t what) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, what);
  return p == MAP_FAILED ? nullptr : p;
}
}  // namespace

int uring_queue::open(unsigned entries, int efd) {
  close();
  io_uring_params p {};
  int fd = sys_setup(entries, &p);
  if (fd < 0) return -errno;
  fd_ = fd;

  sq_ring_size_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  cq_ring_size_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (single) sq_ring_size_ = cq_ring_size_ = std::max(sq_ring_size_, cq_ring_size_);
  sq_ring_ = map_ring(fd, sq_ring_size_, IORING_OFF_SQ_RING);
  cq_ring_ = single ? sq_ring_ : map_ring(fd, cq_ring_size_, IORING_OFF_CQ_RING);
  sqes_size_ = p.sq_entries * sizeof(io_uring_sqe);
  sqes_ = static_cast<io_uring_sqe *>(map_ring(fd, sqes_size_, IORING_OFF_SQES));
  if (!sq_ring_ || !cq_ring_ || !sqes_) {
    int err = -errno;
    close();
    return err ? err : -ENOMEM;
  }
  char *sq = static_cast<char *>(sq_ring_);
  char *cq = static_cast<char *>(cq_ring_);
  sq_tail_ = reinterpret_cast<unsigned *>(sq + p.sq_off.tail);
  sq_mask_ = *reinterpret_cast<unsigned *>(sq + p.sq_off.ring_mask);
  sq_array_ = reinterpret_cast<unsigned *>(sq + p.sq_off.array);
  cq_head_ = reinterpret_cast<unsigned *>(cq + p.cq_off.head);
  cq_tail_ = reinterpret_cast<unsigned *>(cq + p.cq_off.tail);
  cq_mask_ = *reinterpret_cast<unsigned *>(cq + p.cq_off.ring_mask);
  cqes_ = reinterpret_cast<io_uring_cqe *>(cq + p.cq_off.cqes);

  if (sys_register(fd, IORING_REGISTER_EVENTFD, &efd, 1) < 0) {
    int err = -errno;
    close();
    return err;
  }
  return 0;
}

void uring_queue::close() {
  if (sqes_) munmap(sqes_, sqes_size_);
  if (cq_ring_ && cq_ring_ != sq_ring_) munmap(cq_ring_, cq_ring_size_);
  if (sq_ring_) munmap(sq_ring_, sq_ring_size_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  sq_ring_ = cq_ring_ = nullptr;
  sqes_ = nullptr;
  sq_ring_size_ = cq_ring_size_ = sqes_size_ = 0;
}

int uring_queue::submit(bool write, int fd, void *buf, size_t len, uint64_t pos, void *tag) {
  // An offset of -1 would mean "the file position" to io_uring; no negative offset is valid.
  if (pos > static_cast<uint64_t>(LLONG_MAX)) return -EINVAL;
  // One entry carries at most 4 GiB - 1; the kernel moves at most about 2 GiB a call anyway,
  // and the engine completes a short transfer with further ones.
  len = std::min<size_t>(len, size_t{1} << 30);
  const unsigned tail = *sq_tail_;  // only we move the tail
  const unsigned index = tail & sq_mask_;
  io_uring_sqe *sqe = &sqes_[index];
  memset(sqe, 0, sizeof *sqe);
  sqe->opcode = write ? IORING_OP_WRITE : IORING_OP_READ;
  sqe->fd = fd;
  sqe->addr = reinterpret_cast<uint64_t>(buf);
  sqe->len = static_cast<unsigned>(len);
  sqe->off = pos;
  sqe->user_data = reinterpret_cast<uint64_t>(tag);
  sq_array_[index] = index;
  __atomic_store_n(sq_tail_, tail + 1, __ATOMIC_RELEASE);

  int rc;
  do {
    rc = sys_enter(fd_, 1);
  } while (rc < 0 && errno == EINTR);
  if (rc == 1) return 0;
  // Not taken: the kernel reads the queue only inside io_uring_enter, so the entry can be
  // withdrawn and must be, or a later call would submit it a second time.
  int err = rc < 0 ? -errno : -EAGAIN;
  __atomic_store_n(sq_tail_, tail, __ATOMIC_RELEASE);
  return err;
}

uring_queue::completion uring_queue::at(unsigned index) const {
  const io_uring_cqe &c = cqes_[index & cq_mask_];
  return completion{reinterpret_cast<void *>(c.user_data), static_cast<long>(c.res)};
}
