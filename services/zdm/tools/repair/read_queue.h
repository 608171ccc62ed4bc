// Reading ahead for the scans: ranges of the default engine's device read in the order they
// were asked for, several at a time, into buffers that are allocated once and reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct ioengine_read;

// One range as read: `data` holds `length` bytes from `offset` when `result` is 0; otherwise
// `result` is the read's negative error number and the bytes are not to be used.
struct read_piece {
  char *data = nullptr;
  uint64_t offset = 0;
  uint64_t length = 0;
  int result = 0;
  uint64_t tag = 0;  // what the caller gave with the range
};

// `depth` buffers of `slot_size` bytes (aligned for direct I/O): the last `hold` pieces taken
// keep theirs, the others serve reads in flight. Must be used, and destroyed, inside the
// task's coroutine: the destructor waits for the reads still in flight, since the kernel
// writes into their buffers until they complete.
class read_queue {
 public:
  read_queue(unsigned depth, uint64_t slot_size, unsigned hold = 1);
  read_queue(const read_queue &) = delete;
  read_queue &operator=(const read_queue &) = delete;
  ~read_queue();

  // False when the buffers could not be allocated; every piece then fails with -ENOMEM.
  bool ok() const { return memory_ != nullptr; }
  uint64_t slot_size() const { return slot_size_; }
  // Ranges asked for and not yet taken with pop().
  size_t outstanding() const { return waiting_.size() + started_.size(); }

  // Asks for `length` bytes (at most slot_size) at `offset`; the read starts as soon as a
  // buffer is free.
  void push(uint64_t offset, uint64_t length, uint64_t tag = 0);
  // The oldest range asked for, once read. Its buffer stays valid, and may be written to (to
  // read part of it again), until `hold` more pieces have been taken; a pop() with nothing
  // outstanding returns a piece without data.
  read_piece pop();
  // The range that pop() would return next, without waiting for it; false when none.
  bool peek(uint64_t *offset, uint64_t *tag) const;

 private:
  struct slot {
    char *data = nullptr;
    ioengine_read *read = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t tag = 0;
    int start_error = 0;  // the read could not even be started
    bool busy = false;    // a read was started and not yet taken
    bool held = false;    // taken by pop(), buffer still the caller's
  };
  struct range {
    uint64_t offset;
    uint64_t length;
    uint64_t tag;
  };
  void start_waiting();

  uint64_t slot_size_;
  unsigned hold_;
  char *memory_ = nullptr;
  std::vector<slot> slots_;
  std::deque<range> waiting_;   // asked for, no free buffer yet
  std::deque<size_t> started_;  // slots with a read started, oldest first
  std::deque<size_t> held_;     // slots of the pieces taken, oldest first
};

// An area read front to back in pieces of `piece_size` bytes (the last one may be shorter),
// keeping `depth` pieces in flight; nothing outside the area is read.
class area_reader {
 public:
  // The last `hold` pieces returned keep their buffers (see read_queue).
  area_reader(uint64_t start, uint64_t length, uint64_t piece_size, unsigned depth, unsigned hold = 1);
  // False when the buffers could not be allocated (every piece then fails with -ENOMEM).
  bool ok() const { return queue_.ok(); }
  // The next piece of the area, in order; past the end, a piece without data.
  read_piece next();

 private:
  void refill();

  read_queue queue_;
  uint64_t start_;
  uint64_t length_;
  uint64_t piece_size_;
  unsigned depth_;  // pieces asked for and not yet returned
  uint64_t next_push_ = 0;  // bytes of the area already asked for
};

// How many reads the scans keep in flight on one area, and the size of their pieces.
constexpr unsigned kScanReadDepth = 3;
constexpr uint64_t kScanPieceSize = uint64_t{1} << 20;
