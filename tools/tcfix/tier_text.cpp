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
