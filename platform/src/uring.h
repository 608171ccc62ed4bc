// An io_uring submission and completion queue (liburing) for the I/O engines. Completions are
// announced on an eventfd; the engine's loop handler reaps them.
#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>

class uring_queue {
 public:
  uring_queue() = default;
  uring_queue(const uring_queue &) = delete;
  uring_queue &operator=(const uring_queue &) = delete;
  ~uring_queue() { close(); }

  // Sets up a ring of at least `entries` slots whose completions signal `efd`, and checks that
  // submissions are allowed and that the kernel can read and write through it. 0, or a
  // negative error number (-ENOSYS or -EPERM where io_uring, or only its submissions, are not
  // allowed; -EOPNOTSUPP where it lacks the read or write operation); nothing stays open after
  // a failure.
  int open(unsigned entries, int efd);
  void close();
  bool is_open() const { return open_; }

  // Submits one read or write of `len` bytes (at most 1 GiB of them; the completion tells how
  // many were moved) at byte `pos` of `fd`; `tag` (not null) comes back with its completion.
  // 0, or a negative error number when nothing was submitted.
  int submit(bool write, int fd, void *buf, size_t len, uint64_t pos, void *tag);
  // Takes every completion posted so far: calls done(tag, result) for each.
  template <typename Fn>
  void reap(Fn done) {
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe *cqe;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      ++seen;
      // A withdrawn submission (see submit) completes as a no-op without a tag.
      if (void *tag = io_uring_cqe_get_data(cqe)) done(tag, static_cast<long>(cqe->res));
    }
    io_uring_cq_advance(&ring_, seen);
  }

 private:
  io_uring ring_ {};
  bool open_ = false;
  unsigned missing_ = 0;  // what a test build plays the kernel without (fault_hook.h)
};
