#include "tier_text.h"

#include <cstring>
#include <ctime>

void ojtr_time_format(uint64_t t_ns, char *buf, size_t size)
{
    if (size == 0)
        return;
    buf[0] = '\0';
    time_t sec = static_cast<time_t>(t_ns / 1000000000ULL);
    struct tm tm;
    if (localtime_r(&sec, &tm) == nullptr)
        return;
    if (strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        buf[0] = '\0';
}

void ojtr_json_write_text(FILE *fp, const char *text, size_t max_len)
{
    size_t len = strnlen(text, max_len);
    size_t plain = 0;  // start of the run of bytes that need no escape
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        fwrite(text + plain, 1, i - plain, fp);
        plain = i + 1;
        switch (c) {
        case '"': fputs("\\\"", fp); break;
        case '\\': fputs("\\\\", fp); break;
        case '\b': fputs("\\b", fp); break;
        case '\f': fputs("\\f", fp); break;
        case '\n': fputs("\\n", fp); break;
        case '\r': fputs("\\r", fp); break;
        case '\t': fputs("\\t", fp); break;
        default: fprintf(fp, "\\u%04x", c); break;
        }
    }
    fwrite(text + plain, 1, len - plain, fp);
}

void ojtr_text_buf::put(const char *s, size_t n)
{
    if (len_ + n > sizeof(mem_)) {
        flush();
        if (n > sizeof(mem_)) {
            fwrite(s, 1, n, fp_);
            return;
        }
    }
    memcpy(mem_ + len_, s, n);
    len_ += n;
}

ojtr_text_buf &ojtr_text_buf::raw(const char *s)
{
    put(s, strlen(s));
    return *this;
}

ojtr_text_buf &ojtr_text_buf::dec(uint64_t v)
{
    char tmp[24];
    char *p = tmp + sizeof(tmp);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    put(p, static_cast<size_t>(tmp + sizeof(tmp) - p));
    return *this;
}

ojtr_text_buf &ojtr_text_buf::sdec(int64_t v)
{
    if (v < 0) {
        put("-", 1);
        return dec(0 - static_cast<uint64_t>(v));
    }
    return dec(static_cast<uint64_t>(v));
}

static const char s_hex_digits[] = "0123456789abcdef";

ojtr_text_buf &ojtr_text_buf::hex(uint64_t v)
{
    char tmp[16];
    char *p = tmp + sizeof(tmp);
    do {
        *--p = s_hex_digits[v & 0xf];
        v >>= 4;
    } while (v != 0);
    put(p, static_cast<size_t>(tmp + sizeof(tmp) - p));
    return *this;
}

ojtr_text_buf &ojtr_text_buf::hex_fixed(uint64_t v, int digits)
{
    char tmp[16];
    for (int i = digits - 1; i >= 0; i--) {
        tmp[i] = s_hex_digits[v & 0xf];
        v >>= 4;
    }
    put(tmp, static_cast<size_t>(digits));
    return *this;
}

void ojtr_text_buf::flush()
{
    if (len_ != 0)
        fwrite(mem_, 1, len_, fp_);
    len_ = 0;
}
