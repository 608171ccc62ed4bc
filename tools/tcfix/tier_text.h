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
