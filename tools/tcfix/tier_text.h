// Text forms used by the record printers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Local date and time of a nanosecond stamp, "%Y-%m-%d %H:%M:%S"; the
// fraction of a second is dropped. An empty text when the stamp cannot be
// converted.
void ojtr_time_format(uint64_t t_ns, char *buf, size_t size);

// Writes at most max_len bytes of text (up to its first NUL) as the inside of
// a JSON string: '"', '\\' and bytes below 0x20 are escaped, everything else
// is written as stored.
void ojtr_json_write_text(FILE *fp, const char *text, size_t max_len);

// Number and time texts written at p, without the printf machinery (the text
// is that of the printf conversion named beside each); each returns the end
// of what it wrote. No terminating NUL.
char *ojtr_put_dec(char *p, uint64_t v);                 // %lu, at most 20 characters
char *ojtr_put_sdec(char *p, int64_t v);                 // %ld, at most 20
char *ojtr_put_hex(char *p, uint64_t v);                 // %lx, at most 16
char *ojtr_put_hex_fixed(char *p, uint64_t v, int digits);  // %0<digits>lx, digits <= 16
char *ojtr_put_time(char *p, uint64_t t_ns);             // ojtr_time_format's text, at most 63

// A literal's bytes at p (its length is known where it is written).
template <size_t N>
inline char *ojtr_put_lit(char *p, const char (&s)[N])
{
    memcpy(p, s, N - 1);
    return p + N - 1;
}

inline char *ojtr_put_str(char *p, const char *s)
{
    const size_t n = strlen(s);
    memcpy(p, s, n);
    return p + n;
}

// Collects small pieces of text and hands them to a stream in large writes;
// the record printers use it, since a dump prints records by the hundred
// thousand and formatted writes per field cost more than the read itself.
// A printer either adds pieces one by one, or reserves room for a run of
// pieces, writes them with the functions above and commits their end.
class ojtr_text_buf {
public:
    static constexpr size_t SIZE = 8192;

    explicit ojtr_text_buf(FILE *fp) : fp_(fp) {}
    ~ojtr_text_buf() { flush(); }
    ojtr_text_buf(const ojtr_text_buf &) = delete;
    ojtr_text_buf &operator=(const ojtr_text_buf &) = delete;

    ojtr_text_buf &raw(const char *s)
    {
        put(s, strlen(s));
        return *this;
    }
    ojtr_text_buf &dec(uint64_t v) { return commit(ojtr_put_dec(reserve(20), v)); }
    ojtr_text_buf &sdec(int64_t v) { return commit(ojtr_put_sdec(reserve(20), v)); }
    ojtr_text_buf &hex_fixed(uint64_t v, int digits) { return commit(ojtr_put_hex_fixed(reserve(16), v, digits)); }
    ojtr_text_buf &hex(uint64_t v) { return commit(ojtr_put_hex(reserve(16), v)); }
    ojtr_text_buf &time(uint64_t t_ns) { return commit(ojtr_put_time(reserve(64), t_ns)); }
    ojtr_text_buf &text(const char *s, size_t max_len);  // as ojtr_json_write_text

    // Room for n more bytes (n <= SIZE) at the end of the text; what is
    // written there counts once its end is passed to commit().
    char *reserve(size_t n)
    {
        if (len_ + n > SIZE)
            flush();
        return mem_ + len_;
    }
    ojtr_text_buf &commit(char *end)
    {
        len_ = static_cast<size_t>(end - mem_);
        return *this;
    }
    void flush();

private:
    void put(const char *s, size_t n)
    {
        if (n > SIZE - len_) {
            put_long(s, n);
            return;
        }
        memcpy(mem_ + len_, s, n);
        len_ += n;
    }
    void put_long(const char *s, size_t n);

    FILE *fp_;
    size_t len_ = 0;
    char mem_[SIZE];
};
