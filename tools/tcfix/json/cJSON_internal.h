// What the reader, the builders and the printers of tcfix's JSON module
// share. Not part of the interface: only the module's own sources include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cJSON.h"

namespace tcfix::json::detail {

struct internal_hooks {
    void *(*allocate)(std::size_t size);
    void (*deallocate)(void *pointer);
    void *(*reallocate)(void *pointer, std::size_t size);  // none unless malloc and free are the platform's
};

// The process-wide allocator of every block of the module.
extern internal_hooks global_hooks;

// One zeroed node from the allocator, or none.
cJSON *cJSON_New_Item(const internal_hooks *hooks);

// A copy of a NUL-terminated text from the allocator, or none.
char *cJSON_strdup(const char *string, const internal_hooks *hooks);

// Keys equal with A-Z read as a-z; bytes from 0x80 up must match exactly.
bool case_insensitive_equal(const unsigned char *string1, const unsigned char *string2);

// Sets valuedouble and valueint (saturated to the 32-bit range, truncated
// toward zero) as number parsing does.
void set_number(cJSON *item, long double number);

// The reader's conversion of a NUL-terminated run of number characters: the
// bytes it takes (0 for none) and the value they give.
std::size_t number_from_text(const char *text, long double *number);

// Room for the longest number text, "-1.23456789012345678901e-4951", and its NUL.
inline constexpr std::size_t number_text_size = 32;

// The text a number prints as, and its length (negative on failure):
// "null" for infinity and not-a-number; otherwise the text of "%1.15Lg" when
// number_from_text turns it back into the number, else that of "%1.17Lg"
// when it does; else a whole number of the signed or unsigned 64-bit range
// as that integer, and any other value with the fewest significant digits
// that read back.
int number_to_text(long double number, char (&text)[number_text_size]);

inline cJSON_bool is_kind(const cJSON *item, std::int32_t kind) {
    return item != nullptr && (item->type & kind_mask) == kind;
}

inline bool is_container(const cJSON *item) {
    return (item->type & kind_mask) == kind_array || (item->type & kind_mask) == kind_object;
}

}  // namespace tcfix::json::detail
