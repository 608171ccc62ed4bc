// tcfix's own JSON reader for repair files.
//
// Numbers are held as long double (64-bit significand on x86-64), so every
// integer below 2^64 written in a repair file reaches the record exactly, and
// object members are found without regard to ASCII letter case.
//
// Everything lives in namespace tcfix::json with C++ linkage and this header
// defines no macros, so the reader never meets the system's C cJSON library
// (which other programs link) at link time or in the preprocessor.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>

namespace tcfix::json {

static_assert(LDBL_MANT_DIG >= 64, "numbers need a significand of at least 64 bits");

using cJSON_bool = std::int32_t;

// Kinds, held in the low 8 bits of cJSON::type.
inline constexpr std::int32_t kind_invalid = 0;
inline constexpr std::int32_t kind_false = 1;
inline constexpr std::int32_t kind_true = 2;
inline constexpr std::int32_t kind_null = 4;
inline constexpr std::int32_t kind_number = 8;
inline constexpr std::int32_t kind_string = 16;
inline constexpr std::int32_t kind_array = 32;
inline constexpr std::int32_t kind_object = 64;
inline constexpr std::int32_t kind_raw = 128;
inline constexpr std::int32_t kind_mask = 0xFF;

// Ownership flags above the kind. A parsed tree never carries either.
inline constexpr std::int32_t flag_reference = 256;  // child list and valuestring belong to someone else
inline constexpr std::int32_t flag_const_key = 512;  // string (the key) belongs to someone else

// Nesting limit of arrays and objects open at one time while parsing.
inline constexpr std::size_t nesting_limit = 1000;

struct cJSON {
    cJSON *next;             // following sibling, none for the last
    cJSON *prev;             // preceding sibling, none for the first
    cJSON *child;            // first element or member of an array or object
    std::int32_t type;       // kind | flags
    char *valuestring;       // text of a string node, owned by the node
    std::int32_t valueint;   // number saturated to 32 bits; 1 for true
    long double valuedouble; // the number, in extended precision
    char *string;            // key of an object member, owned by the node
};

// Allocator record for cJSON_InitHooks; a missing entry means the platform's.
// malloc_fn must return memory aligned like malloc does (nodes hold a long double).
struct cJSON_Hooks {
    void *(*malloc_fn)(std::size_t sz);
    void (*free_fn)(void *ptr);
};

// Parses the first JSON value of a NUL-terminated text; what follows it is not
// looked at. Returns the root (owned by the caller, freed with cJSON_Delete) or
// none. The text is not referenced by the tree and may be freed at once.
cJSON *cJSON_Parse(const char *value);

// As cJSON_Parse; return_parse_end (when given) receives the place just after
// the value, or the failure place; require_null_terminated makes anything but
// whitespace after the value a failure.
cJSON *cJSON_ParseWithOpts(const char *value, const char **return_parse_end,
                           cJSON_bool require_null_terminated);

// The text of the last failed parse from its failure position on, as a copy
// kept by the reader (at most error_context_size - 1 bytes), so it stays
// readable after the caller has freed its text; none when the last parse
// succeeded or was given no text.
inline constexpr std::size_t error_context_size = 64;
const char *cJSON_GetErrorPtr();
// Offset of the last failure in the text that failed; 0 after a reset.
std::size_t cJSON_GetErrorPosition();

// Frees item and every sibling that follows it, each with its subtree, text
// and key (except what the ownership flags exclude). Never recurses.
void cJSON_Delete(cJSON *item);

// First member of object whose key equals string with A-Z read as a-z.
cJSON *cJSON_GetObjectItem(const cJSON *object, const char *string);
int cJSON_GetArraySize(const cJSON *array);
cJSON *cJSON_GetArrayItem(const cJSON *array, int index);
char *cJSON_GetStringValue(const cJSON *item);

cJSON_bool cJSON_IsInvalid(const cJSON *item);
cJSON_bool cJSON_IsFalse(const cJSON *item);
cJSON_bool cJSON_IsTrue(const cJSON *item);
cJSON_bool cJSON_IsBool(const cJSON *item);
cJSON_bool cJSON_IsNull(const cJSON *item);
cJSON_bool cJSON_IsNumber(const cJSON *item);
cJSON_bool cJSON_IsString(const cJSON *item);
cJSON_bool cJSON_IsArray(const cJSON *item);
cJSON_bool cJSON_IsObject(const cJSON *item);
cJSON_bool cJSON_IsRaw(const cJSON *item);

// Replaces the process-wide allocator; none restores malloc and free.
void cJSON_InitHooks(cJSON_Hooks *hooks);
void *cJSON_malloc(std::size_t size);
void cJSON_free(void *object);

}  // namespace tcfix::json
