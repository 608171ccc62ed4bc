// Reads the pieces of one table ahead of the caller, on two threads of its
// own that take turns (so two reads are in flight), so that the device keeps
// working while the caller formats the records it already has. The readers
// only read: every result, failed reads included, comes back to the caller
// in table order, and nothing outside [begin, end) is ever read. Nor is
// anything past the device's last whole block: a piece that reaches past it
// is read only up to it, so every transfer stays aligned and whole.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/types.h>
#include <thread>

class tier_piece_reader {
public:
    struct piece_t {
        int64_t offset;   // device offset of the piece
        int64_t len;      // bytes asked for: the piece size, or what is left of the table
        int64_t present;  // bytes of the piece on the device, whole blocks: len, or less at the device's end
        ssize_t result;   // ojtr_readn's result for those present bytes; 0 when none is present
        char *buf;        // 4096-aligned, at least len bytes; the caller's until the next call to next()
    };

    tier_piece_reader() = default;
    ~tier_piece_reader();
    tier_piece_reader(const tier_piece_reader &) = delete;
    tier_piece_reader &operator=(const tier_piece_reader &) = delete;

    // Allocates the buffers and starts reading [begin, end) in pieces of
    // piece_size bytes, none of it at or past dev_end, the end of the
    // device's last whole block (all multiples of 4096). 0, or the
    // allocator's error number. With one thread only, that one reads every
    // piece; when none can be started, next() reads each piece itself.
    int start(int fd, int64_t begin, int64_t end, int64_t piece_size, int64_t dev_end);

    // The next piece in table order; false after the last one.
    bool next(piece_t *piece);

private:
    static constexpr int READERS = 2;
    static constexpr int SLOTS = 4;  // one with the caller, three read or being read

    struct slot_t {
        char *buf = nullptr;
        int64_t offset = 0;
        int64_t len = 0;
        int64_t present = 0;
        ssize_t result = 0;
        bool ready = false;
    };

    void run(int first);
    void read_piece(slot_t &s, int64_t index);

    int fd_ = -1;
    int64_t begin_ = 0;
    int64_t end_ = 0;
    int64_t piece_size_ = 0;
    int64_t dev_end_ = 0;
    int64_t pieces_ = 0;
    int64_t taken_ = 0;          // pieces handed to the caller so far
    void *mem_ = nullptr;
    slot_t slots_[SLOTS];

    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool go_ = false;            // the readers start once their number is known
    int readers_ = 0;            // threads started; reader k reads pieces k, k + readers_, ...
    std::thread threads_[READERS];
};
