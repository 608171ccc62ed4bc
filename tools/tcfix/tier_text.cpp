/*
 * Formats numbers, times and JSON string text into caller buffers or an ojtr_text_buf, without
 * printf. The put functions write at p with no terminating NUL and return the position just after,
 * so calls chain. ojtr_text_buf gathers output in its memory and writes it to its FILE on flush or
 * when a piece is too large.
 */
#include "tier_text.h"

#include <ctime>

namespace {

// "00" to "99": numbers are written two digits at a time.
constexpr char s_digits2[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr char s_hex_digits[] = "0123456789abcdef";

// "00" to "ff": hexadecimal a byte at a time.
struct hex_pairs_t {
    // Filled at compile time: entry i holds byte i as two lowercase hex digits, so entry 171 holds
    // "ab".
    char t[512];
    constexpr hex_pairs_t() : t()
    {
        for (int i = 0; i < 256; i++) {
            t[2 * i] = s_hex_digits[i >> 4];
            t[2 * i + 1] = s_hex_digits[i & 15];
        }
    }
};
constexpr hex_pairs_t s_hex_pairs;

inline char *put2(char *p, uint32_t v)
{
    memcpy(p, s_digits2 + 2 * v, 2);
    return p + 2;
}

// 1 to 4 digits of v < 10000, without leading zeros.
inline char *put_upto4(char *p, uint32_t v)
{
    if (v < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    if (v < 100)
        return put2(p, v);
    // Example: 305 writes '3', then put2 of 5 gives "05", so the result is "305".
    if (v < 1000) {
        *p = static_cast<char>('0' + v / 100);
        return put2(p + 1, v % 100);
    }
    return put2(put2(p, v / 100), v % 100);
}

// Exactly 4 digits of v < 10000.
inline char *put4(char *p, uint32_t v)
{
    return put2(put2(p, v / 100), v % 100);
}

// 1 to 8 digits of v < 100000000, without leading zeros.
inline char *put_upto8(char *p, uint32_t v)
{
    if (v < 10000)
        return put_upto4(p, v);
    return put4(put_upto4(p, v / 10000), v % 10000);
}

// Exactly 8 digits of v < 100000000.
inline char *put8(char *p, uint32_t v)
{
    return put4(put4(p, v / 10000), v % 10000);
}

void put_2(char *out, int v)
{
    memcpy(out, s_digits2 + 2 * v, 2);
}

// The local time text of t_ns into buf (at least 20 bytes, or size); returns its length.
size_t time_text(uint64_t t_ns, char *buf, size_t size)
{
    // buf starts empty, so a localtime_r failure leaves an empty string and length 0.
    buf[0] = '\0';
    time_t sec = static_cast<time_t>(t_ns / 1000000000ULL);
    struct tm tm;
    if (localtime_r(&sec, &tm) == nullptr)
        return 0;
    const int year = tm.tm_year + 1900;
    // Four-digit years with fields in their usual ranges (always so for a
    // 64-bit nanosecond stamp); anything else is left to strftime.
    if (size >= 20 && year >= 1000 && year <= 9999 && tm.tm_mon >= 0 && tm.tm_mon <= 11 && tm.tm_mday >= 0 &&
        tm.tm_mday <= 99 && tm.tm_hour >= 0 && tm.tm_hour <= 99 && tm.tm_min >= 0 && tm.tm_min <= 99 &&
        tm.tm_sec >= 0 && tm.tm_sec <= 99) {
        // put_2 takes 0 to 99, so the year goes out as its two halves: 1234 as "12" then "34".
        put_2(buf, year / 100);
        put_2(buf + 2, year % 100);
        buf[4] = '-';
        put_2(buf + 5, tm.tm_mon + 1);
        buf[7] = '-';
        put_2(buf + 8, tm.tm_mday);
        buf[10] = ' ';
        put_2(buf + 11, tm.tm_hour);
        buf[13] = ':';
        put_2(buf + 14, tm.tm_min);
        buf[16] = ':';
        put_2(buf + 17, tm.tm_sec);
        buf[19] = '\0';
        return 19;
    }
    size_t n = strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm);
    if (n == 0)
        buf[0] = '\0';
    return n;
}

} // namespace

char *ojtr_put_dec(char *p, uint64_t v)
{
    constexpr uint64_t E8 = 100000000;
    if (v < E8)
        return put_upto8(p, static_cast<uint32_t>(v));
    // Below 10^16 the value splits into a high part of up to 8 digits and a zero-padded 8-digit
    // low part. For example, 123456789012 gives "1234" and "56789012".
    if (v < E8 * E8) {
        const uint64_t hi = v / E8;
        return put8(put_upto8(p, static_cast<uint32_t>(hi)), static_cast<uint32_t>(v - hi * E8));
    }
    const uint64_t top = v / (E8 * E8);  // at most 1844
    const uint64_t rest = v - top * (E8 * E8);
    const uint64_t mid = rest / E8;
    p = put_upto4(p, static_cast<uint32_t>(top));
    p = put8(p, static_cast<uint32_t>(mid));
    return put8(p, static_cast<uint32_t>(rest - mid * E8));
}

char *ojtr_put_sdec(char *p, int64_t v)
{
    if (v < 0) {
        *p = '-';
        // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude has no int64_t
        // value.
        return ojtr_put_dec(p + 1, 0 - static_cast<uint64_t>(v));
    }
    return ojtr_put_dec(p, static_cast<uint64_t>(v));
}

char *ojtr_put_hex_fixed(char *p, uint64_t v, int digits)
{
    char *end = p + digits;
    char *q = end;
    // Digits are written from the end, two per byte starting with the lowest; an odd count ends
    // with one digit at p. Example: v 0xabc with 3 digits writes "bc", then 'a'. Bits beyond what
    // digits can show are dropped.
    for (; q - p >= 2; v >>= 8) {
        q -= 2;
        memcpy(q, s_hex_pairs.t + 2 * (v & 0xff), 2);
    }
    if (q != p)
        *p = s_hex_digits[v & 0xf];
    return end;
}

char *ojtr_put_hex(char *p, uint64_t v)
{
    // Counts the digits needed for v's highest set bit: 0x1f has 5 bits, so (5 + 3) / 4 = 2. Zero
    // prints as "0".
    const int digits = v == 0 ? 1 : (64 - __builtin_clzll(v) + 3) / 4;
    return ojtr_put_hex_fixed(p, v, digits);
}

char *ojtr_put_time(char *p, uint64_t t_ns)
{
    return p + time_text(t_ns, p, 64);
}

void ojtr_time_format(uint64_t t_ns, char *buf, size_t size)
{
    // time_text writes buf[0] whatever the size, so a zero size must not reach it.
    if (size == 0)
        return;
    time_text(t_ns, buf, size);
}

void ojtr_json_write_text(FILE *fp, const char *text, size_t max_len)
{
    ojtr_text_buf out(fp);
    out.text(text, max_len);
}

ojtr_text_buf &ojtr_text_buf::text(const char *s, size_t max_len)
{
    const size_t len = strnlen(s, max_len);
    size_t plain = 0;  // start of the run of bytes that need no escape
    // Unescaped bytes are copied as whole runs. Each escaped byte first puts the run from plain up
    // to it, and the tail run goes out after the loop.
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        put(s + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': put("\\\"", 2); break;
        case '\\': put("\\\\", 2); break;
        case '\b': put("\\b", 2); break;
        case '\f': put("\\f", 2); break;
        case '\n': put("\\n", 2); break;
        case '\r': put("\\r", 2); break;
        case '\t': put("\\t", 2); break;
        default: put("\\u00", 4); commit(ojtr_put_hex_fixed(reserve(2), c, 2)); break;
        }
    }
    put(s + plain, len - plain);
    return *this;
}

void ojtr_text_buf::put_long(const char *s, size_t n)
{
    // Pending bytes are flushed first so output keeps its order. A piece larger than SIZE is
    // written straight to the file, and a smaller one starts the emptied buffer.
    flush();
    if (n > SIZE) {
        fwrite(s, 1, n, fp_);
        return;
    }
    memcpy(mem_, s, n);
    len_ = n;
}

void ojtr_text_buf::flush()
{
    if (len_ != 0)
        fwrite(mem_, 1, len_, fp_);
    len_ = 0;
}
