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
    bool referenced;         // a reference was made to the list that starts here (never cleared;
                             // it sits in padding, so nodes do not grow)
    long double valuedouble; // the number, in extended precision
    char *string;            // key of an object member, owned by the node
    cJSON *parent;           // the array or object whose list holds the node; none while it is in no list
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

// ---- Building, printing, copying, comparing and editing trees ----
//
// tcfix itself only parses and reads; these complete the module. Containers
// nested deeper than nesting_limit (which no parse can yield) are refused by
// the printers and by cJSON_Duplicate, and never compare equal, so none of
// them recurses further than the parser does.

// The module's version text ("1.7.6"), in one static buffer.
const char *cJSON_Version();

// Prints a tree into a new text from cJSON_malloc (free it with cJSON_free):
// formatted with line ends and tabs, or compact. None on failure (allocation,
// a node of invalid kind, a raw node without text, nesting too deep).
// A number prints as "%1.15Lg" gives it when this reader turns that text
// back into the same long double, else as "%1.17Lg" gives it when that one
// does. Where neither does, a whole number of the signed or unsigned 64-bit
// range prints as that integer, any other with the fewest significant digits
// that read back. Infinity and not-a-number print as null.
char *cJSON_Print(const cJSON *item);
char *cJSON_PrintUnformatted(const cJSON *item);
// As cJSON_Print, starting with a buffer of prebuffer bytes (negative: none).
char *cJSON_PrintBuffered(const cJSON *item, int prebuffer, cJSON_bool fmt);
// Prints into the caller's buffer of length bytes, which never grows; 0 when
// the text and its NUL byte do not fit.
cJSON_bool cJSON_PrintPreallocated(const cJSON *item, char *buffer, int length, cJSON_bool format);

// First member whose key equals string byte for byte.
cJSON *cJSON_GetObjectItemCaseSensitive(const cJSON *object, const char *string);
// 1 when cJSON_GetObjectItem finds a member.
cJSON_bool cJSON_HasObjectItem(const cJSON *object, const char *string);

// Appending takes ownership of item; 1 on success, 0 (item untouched and
// still the caller's) when an argument is missing, item is still in a list,
// the container is a reference (its list belongs to another node), the key
// cannot be copied, or item would close a loop: the container could then be
// reached from item along the lists of arrays, objects and references (item
// is the container or holds it, or holds a reference to its list or to a
// list above it), or a reference whose list starts at item would come to
// hold itself through the nodes that follow item.
cJSON_bool cJSON_AddItemToArray(cJSON *array, cJSON *item);
cJSON_bool cJSON_AddItemToObject(cJSON *object, const char *string, cJSON *item);
// The key stays the caller's (flagged constant key) and must outlive the node.
cJSON_bool cJSON_AddItemToObjectCS(cJSON *object, const char *string, cJSON *item);
// Appends a new node flagged as reference that shares item's text and
// children; item stays the caller's and must outlive the reference. Refused
// as above where the reference would close a loop (a reference to the
// container itself or to a node above it, for one).
cJSON_bool cJSON_AddItemReferenceToArray(cJSON *array, cJSON *item);
cJSON_bool cJSON_AddItemReferenceToObject(cJSON *object, const char *string, cJSON *item);

// Create a node and append it under a copied key; the new node, or none.
cJSON *cJSON_AddNullToObject(cJSON *object, const char *name);
cJSON *cJSON_AddTrueToObject(cJSON *object, const char *name);
cJSON *cJSON_AddFalseToObject(cJSON *object, const char *name);
cJSON *cJSON_AddBoolToObject(cJSON *object, const char *name, cJSON_bool boolean);
cJSON *cJSON_AddNumberToObject(cJSON *object, const char *name, double number);
cJSON *cJSON_AddStringToObject(cJSON *object, const char *name, const char *string);
cJSON *cJSON_AddRawToObject(cJSON *object, const char *name, const char *raw);
cJSON *cJSON_AddObjectToObject(cJSON *object, const char *name);
cJSON *cJSON_AddArrayToObject(cJSON *object, const char *name);

// Unlink a child and hand it to the caller (its key stays with it). None when
// there is no such child: item is not in parent's own list (a reference's
// list belongs to another node).
cJSON *cJSON_DetachItemViaPointer(cJSON *parent, cJSON *item);
cJSON *cJSON_DetachItemFromArray(cJSON *array, int which);
cJSON *cJSON_DetachItemFromObject(cJSON *object, const char *string);
cJSON *cJSON_DetachItemFromObjectCaseSensitive(cJSON *object, const char *string);
void cJSON_DeleteItemFromArray(cJSON *array, int which);
void cJSON_DeleteItemFromObject(cJSON *object, const char *string);
void cJSON_DeleteItemFromObjectCaseSensitive(cJSON *object, const char *string);

// Inserts newitem before element which, or appends it when there is no such
// element; a negative index does nothing. Same refusals as appending.
cJSON_bool cJSON_InsertItemInArray(cJSON *array, int which, cJSON *newitem);
// Put replacement in the place of a child and delete the child. The object
// forms give replacement a copy of the key first. 0 (replacement untouched)
// when there is no such child or replacement cannot be linked, as above.
// Replacing a child with itself changes nothing and gives 1.
cJSON_bool cJSON_ReplaceItemViaPointer(cJSON *parent, cJSON *item, cJSON *replacement);
cJSON_bool cJSON_ReplaceItemInArray(cJSON *array, int which, cJSON *newitem);
cJSON_bool cJSON_ReplaceItemInObject(cJSON *object, const char *string, cJSON *newitem);
cJSON_bool cJSON_ReplaceItemInObjectCaseSensitive(cJSON *object, const char *string, cJSON *newitem);

// New nodes; texts are copied (a missing text gives none).
cJSON *cJSON_CreateNull();
cJSON *cJSON_CreateTrue();
cJSON *cJSON_CreateFalse();
cJSON *cJSON_CreateBool(cJSON_bool boolean);
cJSON *cJSON_CreateNumber(long double num);
cJSON *cJSON_CreateString(const char *string);
cJSON *cJSON_CreateRaw(const char *raw);
cJSON *cJSON_CreateArray();
cJSON *cJSON_CreateObject();
// Nodes flagged as reference: the text or child list stays the caller's.
cJSON *cJSON_CreateStringReference(const char *string);
cJSON *cJSON_CreateObjectReference(const cJSON *child);
cJSON *cJSON_CreateArrayReference(const cJSON *child);
// Arrays from a counted list; none for a negative count or a missing list.
cJSON *cJSON_CreateIntArray(const int *numbers, int count);
cJSON *cJSON_CreateFloatArray(const float *numbers, int count);
cJSON *cJSON_CreateDoubleArray(const double *numbers, int count);
cJSON *cJSON_CreateStringArray(const char *const *strings, int count);

// Sets a number node from a double; returns number.
double cJSON_SetNumberHelper(cJSON *object, double number);

// A copy of item without the reference flag, with its whole subtree when
// recurse is set; keys flagged constant are shared, every other text copied.
cJSON *cJSON_Duplicate(const cJSON *item, cJSON_bool recurse);

// Removes spaces, tabs, line ends and comments outside strings, in place.
void cJSON_Minify(char *json);

// Deep equality: same kinds, equal numbers (long double), equal texts, arrays
// element by element, objects member by member in both directions with keys
// looked up by the chosen rule.
cJSON_bool cJSON_Compare(const cJSON *a, const cJSON *b, cJSON_bool case_sensitive);

// Replaces the process-wide allocator; none restores malloc and free.
void cJSON_InitHooks(cJSON_Hooks *hooks);
void *cJSON_malloc(std::size_t size);
void cJSON_free(void *object);

}  // namespace tcfix::json
