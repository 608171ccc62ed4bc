// The repair engine shared by every record repair: loading the repair file,
// the driver that parses, prints and (only with commit) writes one record,
// and the readers through which every record parser takes its fields from
// the repair file. Field reading lives here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "json/cJSON.h"
#include "ojtr_params.h"

using tcfix::json::cJSON;

// A record parser: fills the zeroed, 4096-aligned 4096-byte record buffer
// from the parsed repair file, prints the record on standard output and
// returns the device offset of its block, or a negative error (-22 for any
// rejected input).
using ojtr_parse_func_t = int64_t (*)(ojtr_params_t *params, const cJSON *json, void *record);

// Reads and parses the repair file. The tree belongs to the caller
// (cJSON_Delete). On failure returns nullptr with the reason in errno.
cJSON *ojtr_json_load(const char *path);

// Load, parse, print; with commit write the block at the parser's offset and
// make it durable. 0 or a negative error.
int32_t ojtr_repair_common(ojtr_params_t *params, ojtr_parse_func_t parse_func);

// Number conversions of repair-file numbers into integer fields. The number
// is truncated toward zero. A 64-bit field takes -2^63..2^64-1 (negatives as
// two's complement); a 32-bit field the low 32 bits of -2^63..2^63-1; a
// 16-bit field the low 16 bits of -2^31..2^31-1. Values beyond those ranges
// (infinities included) are first pulled to the nearest end of the range;
// NaN reads as 0.
uint64_t ojtr_number_to_u64(long double v);
uint32_t ojtr_number_to_u32(long double v);
uint16_t ojtr_number_to_u16(long double v);

// Field reader over the top-level object of a repair file. Keys are found
// without regard to letter case, the first occurrence wins. Each reader
// returns 0 or -22; failures and the DEBUG line of each stored value are
// reported under the parser's name given at construction.
class ojtr_field_reader {
public:
    ojtr_field_reader(const cJSON *json, const char *parser) : json_(json), parser_(parser) {}

    // Numbers. A missing optional key leaves the field untouched (the record
    // buffer starts zeroed) without a message.
    int32_t u64(const char *key, uint64_t *field, bool required = true);
    int32_t u32(const char *key, uint32_t *field, bool required = true);
    int32_t u16(const char *key, uint16_t *field, bool required = true);
    // The 64-bit form of the number, of which the field keeps the low 32 bits
    // (differs from u32 only for numbers of 2^63 and more).
    int32_t u32_of_u64(const char *key, uint32_t *field, bool required = true);
    // The 32-bit form of the number with only the bits of mask kept.
    int32_t u32_bits(const char *key, uint32_t *field, uint32_t mask, bool required = true);

    // A UUID text as libuuid's uuid_parse accepts it, stored as 16 bytes.
    int32_t uuid(const char *key, unsigned char *field);

    // A text copied into a field of at least limit + 1 bytes: at most limit
    // characters, always zero-terminated.
    int32_t text(const char *key, char *field, size_t limit);

    // A required string, borrowed from the tree (valid while it lives), for
    // keys with rules of their own; nothing is logged on success.
    int32_t string(const char *key, const char **value);

    const char *parser() const { return parser_; }

private:
    const cJSON *number_item(const char *key, bool required, bool *absent);
    int32_t failed(const char *key);

    const cJSON *json_;
    const char *parser_;
};
