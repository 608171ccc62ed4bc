// Text forms used by the record printers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Local date and time of a nanosecond stamp, "%Y-%m-%d %H:%M:%S"; the
// fraction of a second is dropped. An empty text when the stamp cannot be
// converted.
void ojtr_time_format(uint64_t t_ns, char *buf, size_t size);

// Writes at most max_len bytes of text (up to its first NUL) as the inside of
// a JSON string: '"', '\\' and bytes below 0x20 are escaped, everything else
// is written as stored.
void ojtr_json_write_text(FILE *fp, const char *text, size_t max_len);

// Collects small pieces of text and hands them to a stream in large writes;
// the extent printers use it, since a dump prints extents by the hundred
// thousand and formatted writes per field cost more than the read itself.
class ojtr_text_buf {
public:
    explicit ojtr_text_buf(FILE *fp) : fp_(fp) {}
    ~ojtr_text_buf() { flush(); }
    ojtr_text_buf(const ojtr_text_buf &) = delete;
    ojtr_text_buf &operator=(const ojtr_text_buf &) = delete;

    ojtr_text_buf &raw(const char *s);
    ojtr_text_buf &dec(uint64_t v);
    ojtr_text_buf &sdec(int64_t v);
    ojtr_text_buf &hex_fixed(uint64_t v, int digits);  // lower case, zero-padded to digits (<= 16)
    ojtr_text_buf &hex(uint64_t v);                     // lower case, no leading zeros
    void flush();

private:
    void put(const char *s, size_t n);
    FILE *fp_;
    size_t len_ = 0;
    char mem_[8192];
};
