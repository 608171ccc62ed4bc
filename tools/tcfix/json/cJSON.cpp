// tcfix's JSON reader: a one-pass recursive-descent parser into a tree of
// nodes whose numbers are long double. See cJSON.h for the interface.
#include "cJSON.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "cJSON_internal.h"

namespace tcfix::json {

namespace detail {

// Nodes and strings from a parse are released by cJSON_Delete through whatever this holds at that
// time, so the hooks must stay the same between a parse and its delete.
internal_hooks global_hooks = {::malloc, ::free, ::realloc};

// Zeroing leaves next, prev, child and both strings null, which the failure paths rely on when
// they hand a partly built list to cJSON_Delete.
cJSON *cJSON_New_Item(const internal_hooks *hooks) {
    void *memory = hooks->allocate(sizeof(cJSON));
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, 0, sizeof(cJSON));
    return static_cast<cJSON *>(memory);
}

// The copy includes the NUL; a null string or a failed allocation both give null.
char *cJSON_strdup(const char *string, const internal_hooks *hooks) {
    if (string == nullptr) {
        return nullptr;
    }
    const std::size_t length = std::strlen(string) + 1;
    auto *copy = static_cast<char *>(hooks->allocate(length));
    if (copy != nullptr) {
        std::memcpy(copy, string, length);
    }
    return copy;
}

// Letter case is folded for A-Z only; bytes from 0x80 up must match exactly.
// (The C library's tolower would be undefined for them as negative chars.)
namespace {
int fold_ascii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
}  // namespace

// The NUL test follows the comparison, so a match needs both strings to end at the same place:
// "Key" against "keys" fails where the NUL meets 's'.
bool case_insensitive_equal(const unsigned char *string1, const unsigned char *string2) {
    for (;; string1++, string2++) {
        if (fold_ascii(*string1) != fold_ascii(*string2)) {
            return false;
        }
        if (*string1 == '\0') {
            return true;
        }
    }
}

}  // namespace detail

using namespace detail;

namespace {

// Outcome of the last failed parse. The failing text itself is not kept:
// callers free it right after parsing, so only its offset and a copy of the
// bytes at the failure place survive.
struct error_record {
    bool failed;
    // Offset from the start of the text, at most the position of its NUL.
    std::size_t position;
    char context[error_context_size];
};

// Zero-initialised, so cJSON_GetErrorPtr returns null before any parse.
error_record global_error = {};

// Called first by every parse, so a success clears an earlier failure.
void reset_error() {
    global_error.failed = false;
    global_error.position = 0;
    global_error.context[0] = '\0';
}

struct parse_buffer {
    const unsigned char *content;
    std::size_t length;  // bytes before the first NUL, plus one
    std::size_t offset;
    std::size_t depth;   // arrays and objects open at the current position
    internal_hooks hooks;
};

// Because length counts the NUL, bytes offset to offset + size - 1 lie at or before it, and a
// literal compared there cannot read past the text.
bool can_read(const parse_buffer *b, std::size_t size) { return b->offset + size <= b->length; }
// The byte at index may be the NUL itself, which matches no token, so callers fail on it.
bool can_access_at_index(const parse_buffer *b, std::size_t index) { return b->offset + index < b->length; }
const unsigned char *buffer_at_offset(const parse_buffer *b) { return b->content + b->offset; }

// The process never changes its locale, so the conversion reads '.'.
unsigned char get_decimal_point() { return '.'; }

// Every byte from 0x01 to 0x20 counts as whitespace. Running into the end
// leaves the cursor on the terminating NUL.
void buffer_skip_whitespace(parse_buffer *b) {
    while (can_access_at_index(b, 0) && buffer_at_offset(b)[0] <= 32) {
        b->offset++;
    }
    // The NUL is 0 and passes the <= 32 test, so the loop stops only at length; stepping back
    // leaves the cursor on the NUL. For "  " (length 3) the loop ends at 3 and this sets 2.
    if (b->offset == b->length) {
        b->offset--;
    }
}

void skip_utf8_bom(parse_buffer *b) {
    if (can_access_at_index(b, 4) && std::memcmp(buffer_at_offset(b), "\xEF\xBB\xBF", 3) == 0) {
        b->offset += 3;
    }
}

// Copies at most 63 number characters into a NUL-terminated local buffer and advances by taken,
// the count number_from_text reports, not by i, so copied bytes it did not use stay for the
// caller.
bool parse_number(cJSON *item, parse_buffer *b) {
    unsigned char number_c_string[64];
    const unsigned char decimal_point = get_decimal_point();
    std::size_t i = 0;

    for (; i < sizeof(number_c_string) - 1 && can_access_at_index(b, i); i++) {
        const unsigned char c = buffer_at_offset(b)[i];
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E') {
            number_c_string[i] = c;
        } else if (c == '.') {
            number_c_string[i] = decimal_point;
        } else {
            break;
        }
    }
    number_c_string[i] = '\0';

    long double number = 0;
    const std::size_t taken = number_from_text(reinterpret_cast<const char *>(number_c_string), &number);
    if (taken == 0) {
        return false;
    }

    set_number(item, number);
    item->type = kind_number;
    b->offset += taken;
    return true;
}

// Four hexadecimal digits, most significant first; 0 when any is not one.
unsigned parse_hex4(const unsigned char *input) {
    unsigned h = 0;
    for (std::size_t i = 0; i < 4; i++) {
        const unsigned char c = input[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = 10u + (c - 'A');
        } else if (c >= 'a' && c <= 'f') {
            digit = 10u + (c - 'a');
        } else {
            return 0;
        }
        // Each digit shifts the earlier ones up four bits: "00e9" builds 0x0, 0x0, 0xE, then 0xE9.
        h = (h << 4) | digit;
    }
    return h;
}

// Converts a \uXXXX sequence (or a surrogate pair of two) starting at the
// backslash into UTF-8. Returns the bytes consumed, 0 on failure.
std::size_t utf16_literal_to_utf8(const unsigned char *input_pointer, const unsigned char *input_end,
                                  unsigned char **output_pointer) {
    const unsigned char *first_sequence = input_pointer;
    // Six bytes, the backslash, 'u' and four digits, must fit before the closing quote.
    if (input_end - first_sequence < 6) {
        return 0;
    }
    const unsigned first_code = parse_hex4(first_sequence + 2);
    // A low surrogate is only valid after a high one, so one standing first is refused.
    if (first_code >= 0xDC00 && first_code <= 0xDFFF) {
        return 0;
    }

    unsigned long codepoint;
    std::size_t sequence_length;
    if (first_code >= 0xD800 && first_code <= 0xDBFF) {
        const unsigned char *second_sequence = first_sequence + 6;
        sequence_length = 12;
        if (input_end - second_sequence < 6) {
            return 0;
        }
        if (second_sequence[0] != '\\' || second_sequence[1] != 'u') {
            return 0;
        }
        const unsigned second_code = parse_hex4(second_sequence + 2);
        if (second_code < 0xDC00 || second_code > 0xDFFF) {
            return 0;
        }
        // D83D then DE00 give 0x10000 + ((0x3D << 10) | 0x200) = 0x1F600.
        codepoint = 0x10000ul + (((first_code & 0x3FFul) << 10) | (second_code & 0x3FFul));
    } else {
        sequence_length = 6;
        codepoint = first_code;
    }

    std::size_t utf8_length;
    unsigned char first_byte_mark;
    if (codepoint < 0x80) {
        utf8_length = 1;
        first_byte_mark = 0;
    } else if (codepoint < 0x800) {
        utf8_length = 2;
        first_byte_mark = 0xC0;
    } else if (codepoint < 0x10000) {
        utf8_length = 3;
        first_byte_mark = 0xE0;
    } else {
        utf8_length = 4;  // at most 0x10FFFF: a surrogate pair cannot give more
        first_byte_mark = 0xF0;
    }
    // Continuation bytes are filled from the last back, each taking six bits under a 10 prefix:
    // U+00E9 writes 0xA9, leaving 3 for a lead byte of 0xC0 | 3 = 0xC3.
    for (std::size_t k = utf8_length - 1; k > 0; k--) {
        (*output_pointer)[k] = static_cast<unsigned char>((codepoint | 0x80) & 0xBF);
        codepoint >>= 6;
    }
    (*output_pointer)[0] = static_cast<unsigned char>(utf8_length > 1 ? (codepoint | first_byte_mark) & 0xFF
                                                                       : codepoint & 0x7F);
    *output_pointer += utf8_length;
    return sequence_length;
}

bool parse_string(cJSON *item, parse_buffer *b) {
    const unsigned char *input_pointer = buffer_at_offset(b) + 1;
    const unsigned char *input_end = input_pointer;
    unsigned char *output = nullptr;

    if (buffer_at_offset(b)[0] != '"') {
        goto fail;
    }

    {
        // Find the closing quote and count the escapes to size the text once.
        std::size_t skipped_bytes = 0;
        // A backslash also skips the byte after it, so an escaped quote does not end the string.
        while (static_cast<std::size_t>(input_end - b->content) < b->length && *input_end != '"') {
            if (*input_end == '\\') {
                if (static_cast<std::size_t>(input_end + 1 - b->content) >= b->length) {
                    goto fail;
                }
                skipped_bytes++;
                input_end++;
            }
            input_end++;
        }
        // Reaching length means the text ended before a closing quote.
        if (static_cast<std::size_t>(input_end - b->content) >= b->length || *input_end != '"') {
            goto fail;
        }

        const std::size_t allocation_length =
            static_cast<std::size_t>(input_end - input_pointer) - skipped_bytes + 2;
        output = static_cast<unsigned char *>(b->hooks.allocate(allocation_length));
        if (output == nullptr) {
            goto fail;
        }
    }

    {
        unsigned char *output_pointer = output;
        while (input_pointer < input_end) {
            if (*input_pointer != '\\') {
                *output_pointer++ = *input_pointer++;
                continue;
            }
            std::size_t sequence_length = 2;
            switch (input_pointer[1]) {
            case 'b': *output_pointer++ = '\b'; break;
            case 'f': *output_pointer++ = '\f'; break;
            case 'n': *output_pointer++ = '\n'; break;
            case 'r': *output_pointer++ = '\r'; break;
            case 't': *output_pointer++ = '\t'; break;
            case '"':
            case '\\':
            case '/': *output_pointer++ = input_pointer[1]; break;
            case 'u':
                sequence_length = utf16_literal_to_utf8(input_pointer, input_end, &output_pointer);
                if (sequence_length == 0) {
                    goto fail;
                }
                break;
            default:
                goto fail;
            }
            input_pointer += sequence_length;
        }
        *output_pointer = '\0';
    }

    item->type = kind_string;
    item->valuestring = reinterpret_cast<char *>(output);
    // The cursor moves just past the closing quote.
    b->offset = static_cast<std::size_t>(input_end - b->content) + 1;
    return true;

fail:
    if (output != nullptr) {
        b->hooks.deallocate(output);
    }
    // Leaves the cursor after the opening quote, or on the escape that failed, which becomes the
    // reported error position.
    b->offset = static_cast<std::size_t>(input_pointer - b->content);
    return false;
}

bool parse_value(cJSON *item, parse_buffer *b);

bool parse_array(cJSON *item, parse_buffer *b) {
    cJSON *head = nullptr;
    cJSON *current_item = nullptr;

    // depth is decremented only on success; any failure ends the whole parse, so the count is not
    // used after it.
    if (b->depth >= nesting_limit) {
        return false;
    }
    b->depth++;

    b->offset++;  // the '['
    buffer_skip_whitespace(b);
    // "[ ]" succeeds with no children.
    if (can_access_at_index(b, 0) && buffer_at_offset(b)[0] == ']') {
        goto success;
    }
    if (!can_access_at_index(b, 0)) {
        b->offset--;
        goto fail;
    }

    b->offset--;  // back onto the '[' so the loop steps over it like a ','
    do {
        cJSON *new_item = cJSON_New_Item(&b->hooks);
        if (new_item == nullptr) {
            goto fail;
        }
        if (head == nullptr) {
            head = new_item;
        } else {
            current_item->next = new_item;
            new_item->prev = current_item;
        }
        new_item->parent = item;
        current_item = new_item;

        b->offset++;
        buffer_skip_whitespace(b);
        // The new node is linked before it is parsed, so a failing element is freed with the rest
        // of the list below.
        if (!parse_value(current_item, b)) {
            goto fail;
        }
        buffer_skip_whitespace(b);
    } while (can_access_at_index(b, 0) && buffer_at_offset(b)[0] == ',');

    // Anything but ',' or ']' after an element fails: "[1 2]" stops at '2'.
    if (!can_access_at_index(b, 0) || buffer_at_offset(b)[0] != ']') {
        goto fail;
    }

success:
    b->depth--;
    item->type = kind_array;
    item->child = head;
    b->offset++;
    return true;

fail:
    // Frees only the children; item itself belongs to the caller.
    cJSON_Delete(head);
    return false;
}

bool parse_object(cJSON *item, parse_buffer *b) {
    cJSON *head = nullptr;
    cJSON *current_item = nullptr;

    if (b->depth >= nesting_limit) {
        return false;
    }
    b->depth++;

    b->offset++;  // the '{'
    buffer_skip_whitespace(b);
    if (can_access_at_index(b, 0) && buffer_at_offset(b)[0] == '}') {
        goto success;
    }
    if (!can_access_at_index(b, 0)) {
        b->offset--;
        goto fail;
    }

    b->offset--;
    do {
        cJSON *new_item = cJSON_New_Item(&b->hooks);
        if (new_item == nullptr) {
            goto fail;
        }
        if (head == nullptr) {
            head = new_item;
        } else {
            current_item->next = new_item;
            new_item->prev = current_item;
        }
        new_item->parent = item;
        current_item = new_item;

        b->offset++;
        buffer_skip_whitespace(b);
        // parse_string stores text in valuestring; it is moved to string next so parse_value can
        // fill valuestring for a string value.
        if (!parse_string(current_item, b)) {
            goto fail;
        }
        buffer_skip_whitespace(b);

        current_item->string = current_item->valuestring;
        current_item->valuestring = nullptr;

        if (!can_access_at_index(b, 0) || buffer_at_offset(b)[0] != ':') {
            goto fail;
        }
        b->offset++;
        buffer_skip_whitespace(b);
        if (!parse_value(current_item, b)) {
            goto fail;
        }
        buffer_skip_whitespace(b);
    } while (can_access_at_index(b, 0) && buffer_at_offset(b)[0] == ',');

    if (!can_access_at_index(b, 0) || buffer_at_offset(b)[0] != '}') {
        goto fail;
    }

success:
    b->depth--;
    item->type = kind_object;
    item->child = head;
    b->offset++;
    return true;

fail:
    cJSON_Delete(head);
    return false;
}

// Literals are matched by exact bytes before dispatching on the first byte: "nullx" yields null
// and leaves "x" for the caller to reject.
bool parse_value(cJSON *item, parse_buffer *b) {
    const unsigned char *at = buffer_at_offset(b);
    if (can_read(b, 4) && std::memcmp(at, "null", 4) == 0) {
        item->type = kind_null;
        b->offset += 4;
        return true;
    }
    if (can_read(b, 5) && std::memcmp(at, "false", 5) == 0) {
        item->type = kind_false;
        b->offset += 5;
        return true;
    }
    if (can_read(b, 4) && std::memcmp(at, "true", 4) == 0) {
        item->type = kind_true;
        item->valueint = 1;
        b->offset += 4;
        return true;
    }
    if (!can_access_at_index(b, 0)) {
        return false;
    }
    if (at[0] == '"') {
        return parse_string(item, b);
    }
    // A value may start with '-' or a digit only; a leading '+' or '.' is refused here.
    if (at[0] == '-' || (at[0] >= '0' && at[0] <= '9')) {
        return parse_number(item, b);
    }
    if (at[0] == '[') {
        return parse_array(item, b);
    }
    if (at[0] == '{') {
        return parse_object(item, b);
    }
    return false;
}

}  // namespace

cJSON *cJSON_ParseWithOpts(const char *value, const char **return_parse_end,
                           cJSON_bool require_null_terminated) {
    reset_error();
    if (value == nullptr) {
        return nullptr;
    }

    parse_buffer buffer = {};
    buffer.content = reinterpret_cast<const unsigned char *>(value);
    // Counts the NUL, which the bounds checks treat as the last readable byte.
    buffer.length = std::strlen(value) + 1;
    buffer.offset = 0;
    buffer.depth = 0;
    buffer.hooks = global_hooks;

    cJSON *item = cJSON_New_Item(&global_hooks);
    if (item == nullptr) {
        goto fail;
    }

    skip_utf8_bom(&buffer);
    buffer_skip_whitespace(&buffer);
    if (!parse_value(item, &buffer)) {
        goto fail;
    }
    if (require_null_terminated) {
        buffer_skip_whitespace(&buffer);
        // With require_null_terminated only whitespace may follow the value.
        if (buffer.offset >= buffer.length || buffer_at_offset(&buffer)[0] != '\0') {
            goto fail;
        }
    }
    if (return_parse_end != nullptr) {
        *return_parse_end = value + buffer.offset;
    }
    return item;

fail:
    cJSON_Delete(item);
    {
        // Keeps the position within the text, at the NUL at most.
        const std::size_t position = buffer.offset < buffer.length ? buffer.offset : buffer.length - 1;
        global_error.failed = true;
        global_error.position = position;
        std::size_t n = buffer.length - 1 - position;  // bytes left before the NUL
        if (n > error_context_size - 1) {
            n = error_context_size - 1;
        }
        // The failing bytes are copied because callers free the text right after parsing: "[1,]"
        // fails at 3 with 5 - 1 - 3 = 1 byte, so the context is "]".
        std::memcpy(global_error.context, value + position, n);
        global_error.context[n] = '\0';
        if (return_parse_end != nullptr) {
            *return_parse_end = value + position;
        }
    }
    return nullptr;
}

cJSON *cJSON_Parse(const char *value) { return cJSON_ParseWithOpts(value, nullptr, 0); }

// Null when the last parse succeeded.
const char *cJSON_GetErrorPtr() { return global_error.failed ? global_error.context : nullptr; }

std::size_t cJSON_GetErrorPosition() { return global_error.position; }

void cJSON_Delete(cJSON *item) {
    // Children are spliced in front of the remaining siblings, so a whole tree
    // is freed in one loop without recursion, however deep or long it is.
    while (item != nullptr) {
        cJSON *next = item->next;
        // A reference node owns neither its child list nor its valuestring, so both are neither
        // spliced nor freed.
        if (!(item->type & flag_reference)) {
            if (item->child != nullptr) {
                // Each child list's tail is walked once when its parent is freed, so the whole
                // delete stays linear in the node count.
                cJSON *last = item->child;
                while (last->next != nullptr) {
                    last = last->next;
                }
                last->next = next;
                next = item->child;
            }
            if (item->valuestring != nullptr) {
                global_hooks.deallocate(item->valuestring);
            }
        }
        // A node flagged with a constant key does not own string.
        if (!(item->type & flag_const_key) && item->string != nullptr) {
            global_hooks.deallocate(item->string);
        }
        global_hooks.deallocate(item);
        item = next;
    }
}

// Returns the first key that matches under ASCII case folding, so with keys "Name" then "name",
// asking for "NAME" gives the first.
cJSON *cJSON_GetObjectItem(const cJSON *object, const char *string) {
    if (object == nullptr || string == nullptr) {
        return nullptr;
    }
    const auto *key = reinterpret_cast<const unsigned char *>(string);
    for (cJSON *current = object->child; current != nullptr; current = current->next) {
        if (current->string != nullptr &&
            case_insensitive_equal(key, reinterpret_cast<const unsigned char *>(current->string))) {
            return current;
        }
    }
    return nullptr;
}

int cJSON_GetArraySize(const cJSON *array) {
    if (array == nullptr) {
        return 0;
    }
    std::size_t size = 0;
    for (const cJSON *child = array->child; child != nullptr; child = child->next) {
        size++;
    }
    // Counts beyond INT_MAX are reported as INT_MAX.
    return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// A negative index or one past the last child gives null.
cJSON *cJSON_GetArrayItem(const cJSON *array, int index) {
    if (array == nullptr || index < 0) {
        return nullptr;
    }
    cJSON *current = array->child;
    while (current != nullptr && index > 0) {
        index--;
        current = current->next;
    }
    return current;
}

char *cJSON_GetStringValue(const cJSON *item) { return is_kind(item, kind_string) ? item->valuestring : nullptr; }

cJSON_bool cJSON_IsInvalid(const cJSON *item) { return is_kind(item, kind_invalid); }
cJSON_bool cJSON_IsFalse(const cJSON *item) { return is_kind(item, kind_false); }
cJSON_bool cJSON_IsTrue(const cJSON *item) { return is_kind(item, kind_true); }
cJSON_bool cJSON_IsBool(const cJSON *item) { return is_kind(item, kind_false) || is_kind(item, kind_true); }
cJSON_bool cJSON_IsNull(const cJSON *item) { return is_kind(item, kind_null); }
cJSON_bool cJSON_IsNumber(const cJSON *item) { return is_kind(item, kind_number); }
cJSON_bool cJSON_IsString(const cJSON *item) { return is_kind(item, kind_string); }
cJSON_bool cJSON_IsArray(const cJSON *item) { return is_kind(item, kind_array); }
cJSON_bool cJSON_IsObject(const cJSON *item) { return is_kind(item, kind_object); }
cJSON_bool cJSON_IsRaw(const cJSON *item) { return is_kind(item, kind_raw); }

// Null restores the platform functions; a null member falls back to its platform function alone.
void cJSON_InitHooks(cJSON_Hooks *hooks) {
    if (hooks == nullptr) {
        global_hooks = {::malloc, ::free, ::realloc};
        return;
    }
    global_hooks.allocate = hooks->malloc_fn != nullptr ? hooks->malloc_fn : ::malloc;
    global_hooks.deallocate = hooks->free_fn != nullptr ? hooks->free_fn : ::free;
    // Growing a block with realloc is only sound when malloc and free are the platform's.
    global_hooks.reallocate =
        (global_hooks.allocate == ::malloc && global_hooks.deallocate == ::free) ? ::realloc : nullptr;
}

// Goes through the current hooks, so a block made here matches what cJSON_free and cJSON_Delete
// release while the hooks are unchanged.
void *cJSON_malloc(std::size_t size) { return global_hooks.allocate(size); }

void cJSON_free(void *object) { global_hooks.deallocate(object); }

}  // namespace tcfix::json
