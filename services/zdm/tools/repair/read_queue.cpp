// Reading ahead for the scans through the default engine.
#include "read_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output.h"
#include "zdm/ioengine.h"
#include "zdm/zdm_ondisk.h"

read_queue::read_queue(unsigned depth, uint64_t slot_size, unsigned hold) : slot_size_(slot_size), hold_(hold) {
  if (hold_ == 0) hold_ = 1;
  if (depth <= hold_) depth = hold_ + 1;
  if (slot_size == 0) return;  // nothing will be read
  void *mem = nullptr;
  int rc = posix_memalign(&mem, zdm_layout::kBlockSize, depth * slot_size);
  if (rc != 0) {
    zdm_log(LOG_LEVEL_ERROR, "allocate buffer failed: %d(%s)", rc, strerror(rc));
    return;
  }
  memory_ = static_cast<char *>(mem);
  slots_.resize(depth);
  for (unsigned i = 0; i < depth; ++i) slots_[i].data = memory_ + i * slot_size;
}

read_queue::~read_queue() {
  // The kernel may still be writing into the buffers: wait for every read that was started.
  for (size_t s : started_)
    if (slots_[s].read) ioengine_co_wait_read(slots_[s].read);
  free(memory_);
}

void read_queue::start_waiting() {
  for (size_t s = 0; s < slots_.size() && !waiting_.empty(); ++s) {
    slot &sl = slots_[s];
    if (sl.busy || sl.held) continue;
    range r = waiting_.front();
    waiting_.pop_front();
    sl.offset = r.offset;
    sl.length = r.length;
    sl.tag = r.tag;
    sl.read = ioengine_start_read(ioengine_get_default(), sl.data, r.length, r.offset);
    sl.start_error = sl.read ? 0 : -ENOMEM;
    sl.busy = true;
    started_.push_back(s);
  }
}

void read_queue::push(uint64_t offset, uint64_t length, uint64_t tag) {
  waiting_.push_back(range{offset, std::min(length, slot_size_), tag});
  start_waiting();
}

bool read_queue::peek(uint64_t *offset, uint64_t *tag) const {
  if (ok() && !started_.empty()) {
    *offset = slots_[started_.front()].offset;
    *tag = slots_[started_.front()].tag;
    return true;
  }
  if (waiting_.empty()) return false;
  *offset = waiting_.front().offset;
  *tag = waiting_.front().tag;
  return true;
}

read_piece read_queue::pop() {
  if (!ok()) {
    if (waiting_.empty()) return read_piece{};
    range r = waiting_.front();
    waiting_.pop_front();
    return read_piece{nullptr, r.offset, r.length, -ENOMEM, r.tag};
  }
  // The oldest piece held goes back to serve a read; the ones after it stay the caller's.
  if (held_.size() >= hold_) {
    slots_[held_.front()].held = false;
    held_.pop_front();
  }
  start_waiting();
  if (started_.empty()) return read_piece{};
  size_t s = started_.front();
  started_.pop_front();
  slot &sl = slots_[s];
  int rc = sl.read ? ioengine_co_wait_read(sl.read) : sl.start_error;
  sl.read = nullptr;
  sl.busy = false;
  sl.held = true;
  held_.push_back(s);
  return read_piece{sl.data, sl.offset, sl.length, rc, sl.tag};
}

area_reader::area_reader(uint64_t start, uint64_t length, uint64_t piece_size, unsigned depth, unsigned hold)
    : queue_(depth, piece_size, hold),
      start_(start),
      length_(length),
      piece_size_(piece_size),
      depth_(depth > hold ? depth - hold + 1 : 2) {
  refill();
}

void area_reader::refill() {
  // Ask for pieces up to the depth only: the area may be far larger than what the queue
  // should remember.
  while (next_push_ < length_ && queue_.outstanding() < depth_) {
    uint64_t len = std::min(piece_size_, length_ - next_push_);
    queue_.push(start_ + next_push_, len);
    next_push_ += len;
  }
}

read_piece area_reader::next() {
  read_piece p = queue_.pop();
  refill();
  return p;
}
