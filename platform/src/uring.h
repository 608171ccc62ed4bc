// A minimal io_uring submission and completion queue over the raw system calls, for the I/O
// engines. Completions are announced on an eventfd; the engine's loop handler reaps them.
#pragma once

#include <cstddef>
#include <cstdint>

struct io_uring_sqe;
struct io_uring_cqe;

class uring_queue {
 public:
  uring_queue() = default;
  uring_queue(const uring_queue &) = delete;
  uring_queue &operator=(const uring_queue &) = delete;
  ~uring_queue() { close(); }

  // Sets up a ring of at least `entries` slots whose completions signal `efd`.
  // 0, or a negative error number (-ENOSYS or -EPERM where io_uring is not allowed).
  int open(unsigned entries, int efd);
  void close();
  bool is_open() const { return fd_ >= 0; }

  // Submits one read or write of `len` bytes (at most 1 GiB of them; the completion tells how
  // many were moved) at byte `pos` of `fd`; `tag` comes back with its completion. 0, or a
  // negative error number when nothing was submitted.
  int submit(bool write, int fd, void *buf, size_t len, uint64_t pos, void *tag);
  // Takes every completion posted so far: calls done(tag, result) for each.
  template <typename Fn>
  void reap(Fn done) {
    unsigned head = *cq_head_;
    const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
    while (head != tail) {
      const completion c = at(head++);
      done(c.tag, c.res);
    }
    __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
  }

 private:
  struct completion {
    void *tag;
    long res;
  };
  completion at(unsigned index) const;

  int fd_ = -1;
  void *sq_ring_ = nullptr;
  size_t sq_ring_size_ = 0;
  void *cq_ring_ = nullptr;
  size_t cq_ring_size_ = 0;
  io_uring_sqe *sqes_ = nullptr;
  size_t sqes_size_ = 0;
  unsigned *sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned *sq_array_ = nullptr;
  unsigned *cq_head_ = nullptr;
  unsigned *cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe *cqes_ = nullptr;
};
