/*
 * Splits [begin, end) into pieces of piece_size bytes and reads them into four aligned slots on up
 * to two background threads, handing them to the caller in table order through next(). start()
 * must run first: it carves the slots out of one allocation, starts the threads, then publishes
 * the reader count and go_ together under mu_, so each reader learns its stride before reading.
 * Reader k reads pieces k, k + readers_, and so on. Each reader waits until its piece's slot is
 * free, reads into it and marks it ready. next() frees the caller's previous slot and waits for
 * the next slot to be ready. The destructor raises stop_, wakes and joins the readers, and only
 * then frees the slot memory.
 */
#include "tier_read_ahead.h"

#include <cstdlib>
#include <system_error>

#include "ojtr_utils.h"

tier_piece_reader::~tier_piece_reader()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under the mutex so that a reader between its predicate check and its wait cannot
        // miss the wakeup.
        stop_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : threads_)
        if (t.joinable())
            t.join();
    free(mem_);
}

int tier_piece_reader::start(int fd, int64_t begin, int64_t end, int64_t piece_size, int64_t dev_end)
{
    fd_ = fd;
    begin_ = begin;
    end_ = end;
    piece_size_ = piece_size;
    dev_end_ = dev_end;
    // Ceiling division: begin 0, end 10000 and pieces of 4096 give 3 pieces, the last one 1808
    // bytes long.
    pieces_ = end > begin ? (end - begin + piece_size - 1) / piece_size : 0;
    int err = posix_memalign(&mem_, 4096, static_cast<size_t>(piece_size) * SLOTS);
    if (err != 0) {
        mem_ = nullptr;
        return err;
    }
    for (int i = 0; i < SLOTS; i++)
        slots_[i].buf = static_cast<char *>(mem_) + static_cast<size_t>(piece_size) * i;
    int started = 0;
    for (int k = 0; k < READERS; k++) {
        try {
            threads_[k] = std::thread(&tier_piece_reader::run, this, k);
            started++;
        } catch (const std::system_error &) {
            // Fewer threads: those started share the pieces; with none, the
            // caller's thread reads each piece when it asks.
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        // readers_ is written before go_ in the same critical section, so a reader woken by go_
        // never takes a stride of 0.
        readers_ = started;
        go_ = true;
    }
    cv_.notify_all();
    return 0;
}

void tier_piece_reader::read_piece(slot_t &s, int64_t index)
{
    s.offset = begin_ + index * piece_size_;
    s.len = end_ - s.offset < piece_size_ ? end_ - s.offset : piece_size_;
    // The present bytes are clipped at dev_end: with offset 8192, len 1808 and dev_end 8192,
    // present is 0 and no read is made.
    s.present = dev_end_ <= s.offset ? 0 : dev_end_ - s.offset < s.len ? dev_end_ - s.offset : s.len;
    s.result = s.present > 0 ? ojtr_readn(fd_, s.buf, static_cast<size_t>(s.present), s.offset) : 0;
}

void tier_piece_reader::run(int first)
{
    int step;
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || go_; });
        step = readers_;
    }
    for (int64_t i = first; i < pieces_; i += step) {
        slot_t &s = slots_[i % SLOTS];
        {
            // Piece i goes into the slot of piece i - SLOTS once the caller is done with that one.
            std::unique_lock<std::mutex> lock(mu_);
            // The caller holds piece taken_ - 1, so pieces taken_ - 1 through taken_ + 2 fill the
            // four slots. With taken_ 1, piece 3 may be read, but piece 4 must wait until piece
            // 0's slot is handed back.
            cv_.wait(lock, [&] { return stop_ || i < taken_ + SLOTS - 1; });
            if (stop_)
                return;
        }
        read_piece(s, i);
        {
            std::lock_guard<std::mutex> lock(mu_);
            s.ready = true;
        }
        cv_.notify_all();
    }
}

bool tier_piece_reader::next(piece_t *piece)
{
    if (taken_ >= pieces_) {
        // Past the end, the last handed-out slot is released; readers_ and taken_ are only changed
        // by the caller's thread.
        if (readers_ > 0 && taken_ > 0) {
            std::lock_guard<std::mutex> lock(mu_);
            slots_[(taken_ - 1) % SLOTS].ready = false;
        }
        return false;
    }
    slot_t *s;
    if (readers_ == 0) {
        // With no readers, every piece is read synchronously into slot 0.
        s = &slots_[0];
        read_piece(*s, taken_);
        taken_++;
    } else {
        std::unique_lock<std::mutex> lock(mu_);
        // Hand back the piece the caller had; the reader may refill its slot.
        if (taken_ > 0)
            slots_[(taken_ - 1) % SLOTS].ready = false;
        s = &slots_[taken_ % SLOTS];
        taken_++;
        cv_.notify_all();
        cv_.wait(lock, [&] { return s->ready; });
    }
    piece->offset = s->offset;
    piece->len = s->len;
    piece->present = s->present;
    piece->result = s->result;
    piece->buf = s->buf;
    return true;
}
