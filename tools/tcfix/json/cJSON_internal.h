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

inline cJSON_bool is_kind(const cJSON *item, std::int32_t kind) {
    return item != nullptr && (item->type & kind_mask) == kind;
}

inline bool is_container(const cJSON *item) {
    return (item->type & kind_mask) == kind_array || (item->type & kind_mask) == kind_object;
}

}  // namespace tcfix::json::detail
