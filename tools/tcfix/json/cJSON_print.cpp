// Printing a tree as JSON text, formatted or compact, into a buffer that
// grows through the module's allocator or into the caller's own buffer.
#include <climits>
#include <cstdio>
#include <cstring>

#include "cJSON.h"
#include "cJSON_internal.h"

namespace tcfix::json {

using namespace detail;

namespace {

// The state every printer threads through: ensure grows buffer and length, each writer advances
// offset, and hooks is the copy of global_hooks taken when printing starts, so growing and freeing
// use one allocator throughout.
struct printbuffer {
    unsigned char *buffer;
    std::size_t length;  // bytes in buffer
    std::size_t offset;  // bytes written so far
    bool noalloc;        // the caller's buffer: never grows, never freed here
    // When set, objects open with a line break and indent members with tabs, keys are followed by
    // a colon and a tab, and array elements are separated by a comma and a space.
    bool format;
    internal_hooks hooks;
};

// Largest text a printer makes, its NUL byte included.
constexpr std::size_t max_print_size = INT_MAX;

// Room for needed more bytes at the write position, or none. A growing
// buffer becomes twice the size it needs, at most max_print_size bytes.
// When growing fails the buffer is freed and every later call fails too.
unsigned char *ensure(printbuffer *p, std::size_t needed) {
    // A failed first allocation, or a block freed by a failed growth, leaves buffer null, so each
    // later write fails here.
    if (p->buffer == nullptr) {
        return nullptr;
    }
    // The sum of offset and needed is checked without being computed, so it cannot wrap.
    if (needed > max_print_size - p->offset) {
        return nullptr;
    }
    // From here needed counts the whole text so far plus the new bytes.
    needed += p->offset;
    if (needed <= p->length) {
        return p->buffer + p->offset;
    }
    if (p->noalloc) {
        return nullptr;
    }
    // Example: offset 250 and needed 10 in a 256-byte buffer give 260, so the new block has 520
    // bytes. Above max_print_size / 2 the block is capped at max_print_size, which still holds the
    // total because of the check above.
    const std::size_t newsize = needed > max_print_size / 2 ? max_print_size : needed * 2;
    unsigned char *newbuffer;
    if (p->hooks.reallocate != nullptr) {
        newbuffer = static_cast<unsigned char *>(p->hooks.reallocate(p->buffer, newsize));
        if (newbuffer == nullptr) {
            // A failed reallocation leaves the old block allocated, so it is freed here and buffer
            // is set to null for later calls.
            p->hooks.deallocate(p->buffer);
            p->buffer = nullptr;
            return nullptr;
        }
    } else {
        newbuffer = static_cast<unsigned char *>(p->hooks.allocate(newsize));
        if (newbuffer == nullptr) {
            p->hooks.deallocate(p->buffer);
            p->buffer = nullptr;
            return nullptr;
        }
        // Only the offset bytes already written are moved; the rest of the old block holds nothing
        // yet.
        std::memcpy(newbuffer, p->buffer, p->offset);
        p->hooks.deallocate(p->buffer);
    }
    p->buffer = newbuffer;
    p->length = newsize;
    return p->buffer + p->offset;
}

bool print_bytes(printbuffer *p, const char *bytes, std::size_t count) {
    unsigned char *out = ensure(p, count);
    if (out == nullptr) {
        return false;
    }
    std::memcpy(out, bytes, count);
    p->offset += count;
    return true;
}

bool print_tabs(printbuffer *p, std::size_t count) {
    unsigned char *out = ensure(p, count);
    if (out == nullptr) {
        return false;
    }
    std::memset(out, '\t', count);
    p->offset += count;
    return true;
}

bool print_number(const cJSON *item, printbuffer *p) {
    char number_buffer[number_text_size];
    const int length = number_to_text(item->valuedouble, number_buffer);
    // A negative length means the conversion failed. A length that reaches the buffer size would
    // leave no room for the NUL inside number_buffer, so it is refused as well.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof(number_buffer)) {
        return false;
    }
    return print_bytes(p, number_buffer, static_cast<std::size_t>(length));
}

// A text between double quotes with the JSON escapes; a missing text prints "".
bool print_string_ptr(const unsigned char *input, printbuffer *p) {
    if (input == nullptr) {
        return print_bytes(p, "\"\"", 2);
    }
    // The first pass counts the extra bytes the escapes need, so the whole output is reserved with
    // one ensure call. A short escape adds one backslash; any other byte below 32 grows from one
    // byte to six.
    std::size_t escape_characters = 0;
    const unsigned char *input_pointer = input;
    for (; *input_pointer != '\0'; input_pointer++) {
        switch (*input_pointer) {
        case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t':
            escape_characters++;
            break;
        default:
            if (*input_pointer < 32) {
                escape_characters += 5;  // \u00xx instead of one byte
            }
            break;
        }
    }
    const std::size_t text_length = static_cast<std::size_t>(input_pointer - input);
    // Example: the text a"b has length 3 and one escape, so output_length is 3 + 1 + 2 = 6, both
    // quotes included. Each part is checked on its own so the sum cannot wrap.
    if (text_length > max_print_size || escape_characters > max_print_size ||
        text_length + escape_characters + 2 > max_print_size) {
        return false;
    }
    const std::size_t output_length = text_length + escape_characters + 2;
    unsigned char *out = ensure(p, output_length + 1);  // snprintf below needs the NUL room
    if (out == nullptr) {
        return false;
    }
    unsigned char *output_pointer = out;
    *output_pointer++ = '"';
    for (input_pointer = input; *input_pointer != '\0'; input_pointer++) {
        const unsigned char c = *input_pointer;
        // Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 is copied byte for byte.
        if (c >= 32 && c != '"' && c != '\\') {
            *output_pointer++ = c;
            continue;
        }
        *output_pointer++ = '\\';
        switch (c) {
        case '"': *output_pointer++ = '"'; break;
        case '\\': *output_pointer++ = '\\'; break;
        case '\b': *output_pointer++ = 'b'; break;
        case '\f': *output_pointer++ = 'f'; break;
        case '\n': *output_pointer++ = 'n'; break;
        case '\r': *output_pointer++ = 'r'; break;
        case '\t': *output_pointer++ = 't'; break;
        default:
            // Example: byte 0x01 becomes u0001 after the backslash. snprintf also writes a NUL
            // after those five characters; the extra byte reserved above gives it room, and the
            // next byte written overwrites it.
            std::snprintf(reinterpret_cast<char *>(output_pointer), 6, "u%04x", static_cast<unsigned>(c));
            output_pointer += 5;
            break;
        }
    }
    *output_pointer++ = '"';
    // offset moves by output_length only, so the NUL room reserved above is not counted as text.
    p->offset += output_length;
    return true;
}

bool print_value(const cJSON *item, printbuffer *p, std::size_t depth);

// depth is the number of arrays and objects around item.
bool print_array(const cJSON *item, printbuffer *p, std::size_t depth) {
    // depth counts the arrays and objects around item. Going past nesting_limit fails the whole
    // print instead of recursing deeper.
    if (depth >= nesting_limit || !print_bytes(p, "[", 1)) {
        return false;
    }
    for (const cJSON *current = item->child; current != nullptr; current = current->next) {
        if (!print_value(current, p, depth + 1)) {
            return false;
        }
        // Formatted output takes both bytes of the literal, compact output only the comma.
        if (current->next != nullptr && !print_bytes(p, ", ", p->format ? 2 : 1)) {
            return false;
        }
    }
    return print_bytes(p, "]", 1);
}

bool print_object(const cJSON *item, printbuffer *p, std::size_t depth) {
    // The same prefix trick: formatted output opens with a line break, compact output with the
    // brace alone.
    if (depth >= nesting_limit || !print_bytes(p, "{\n", p->format ? 2 : 1)) {
        return false;
    }
    for (const cJSON *current = item->child; current != nullptr; current = current->next) {
        // Members are indented by depth + 1 tabs and the closing brace by depth tabs. For a
        // top-level object each member gets one tab and the brace none.
        if (p->format && !print_tabs(p, depth + 1)) {
            return false;
        }
        // The key goes through the same escaping as string values; a node without a key prints "".
        if (!print_string_ptr(reinterpret_cast<const unsigned char *>(current->string), p) ||
            !print_bytes(p, ":\t", p->format ? 2 : 1) || !print_value(current, p, depth + 1)) {
            return false;
        }
        if (current->next != nullptr && !print_bytes(p, ",", 1)) {
            return false;
        }
        if (p->format && !print_bytes(p, "\n", 1)) {
            return false;
        }
    }
    if (p->format && !print_tabs(p, depth)) {
        return false;
    }
    return print_bytes(p, "}", 1);
}

bool print_value(const cJSON *item, printbuffer *p, std::size_t depth) {
    // Only the kind bits of type choose the printer.
    switch (item->type & kind_mask) {
    case kind_null: return print_bytes(p, "null", 4);
    case kind_false: return print_bytes(p, "false", 5);
    case kind_true: return print_bytes(p, "true", 4);
    case kind_number: return print_number(item, p);
    case kind_raw:
        // Copied as it stands; a raw node without text has nothing to print.
        return item->valuestring != nullptr && print_bytes(p, item->valuestring, std::strlen(item->valuestring));
    case kind_string: return print_string_ptr(reinterpret_cast<const unsigned char *>(item->valuestring), p);
    case kind_array: return print_array(item, p, depth);
    case kind_object: return print_object(item, p, depth);
    default: return false;  // invalid: a node that holds no value
    }
}

// Prints item and ends the text with a NUL byte.
bool print_document(const cJSON *item, printbuffer *p) {
    if (item == nullptr || !print_value(item, p, 0)) {
        return false;
    }
    // The NUL is written without advancing offset, so offset stays the length of the text alone.
    unsigned char *end = ensure(p, 1);
    if (end == nullptr) {
        return false;
    }
    *end = '\0';
    return true;
}

void release(printbuffer *p) {
    if (!p->noalloc && p->buffer != nullptr) {
        p->hooks.deallocate(p->buffer);
        p->buffer = nullptr;
    }
}

char *print(const cJSON *item, bool format) {
    constexpr std::size_t default_buffer_size = 256;
    // Zeroing sets offset to 0 and noalloc to false. If the allocation below fails, buffer stays
    // null and the first ensure fails.
    printbuffer p = {};
    p.hooks = global_hooks;
    p.format = format;
    p.buffer = static_cast<unsigned char *>(p.hooks.allocate(default_buffer_size));
    p.length = default_buffer_size;
    if (!print_document(item, &p)) {
        release(&p);
        return nullptr;
    }
    // Hand back a block of the text's own size.
    const std::size_t size = p.offset + 1;
    unsigned char *printed;
    // The block shrinks to the text plus its NUL, size bytes in all.
    if (p.hooks.reallocate != nullptr) {
        printed = static_cast<unsigned char *>(p.hooks.reallocate(p.buffer, size));
        if (printed == nullptr) {
            release(&p);
            return nullptr;
        }
    } else {
        printed = static_cast<unsigned char *>(p.hooks.allocate(size));
        if (printed == nullptr) {
            release(&p);
            return nullptr;
        }
        // Copying size bytes takes the NUL that print_document wrote.
        std::memcpy(printed, p.buffer, size);
        release(&p);
    }
    return reinterpret_cast<char *>(printed);
}

}  // namespace

const char *cJSON_Version() {
    static char version[15];
    std::snprintf(version, sizeof(version), "%i.%i.%i", 1, 7, 6);
    return version;
}

char *cJSON_Print(const cJSON *item) { return print(item, true); }

char *cJSON_PrintUnformatted(const cJSON *item) { return print(item, false); }

char *cJSON_PrintBuffered(const cJSON *item, int prebuffer, cJSON_bool fmt) {
    if (prebuffer < 0) {
        return nullptr;
    }
    printbuffer p = {};
    p.hooks = global_hooks;
    p.format = fmt != 0;
    // A first buffer of no bytes still needs a block to grow from.
    p.length = prebuffer > 0 ? static_cast<std::size_t>(prebuffer) : 1;
    // Unlike print, the buffer is handed back as it grew, so it can be larger than the text it
    // holds.
    p.buffer = static_cast<unsigned char *>(p.hooks.allocate(p.length));
    if (!print_document(item, &p)) {
        release(&p);
        return nullptr;
    }
    return reinterpret_cast<char *>(p.buffer);
}

// The caller's buffer is never grown or freed. length must also cover the NUL: printing null needs
// at least 5 bytes, or the call returns 0.
cJSON_bool cJSON_PrintPreallocated(const cJSON *item, char *buffer, int length, cJSON_bool format) {
    if (buffer == nullptr || length < 0) {
        return 0;
    }
    printbuffer p = {};
    p.hooks = global_hooks;
    p.format = format != 0;
    p.noalloc = true;
    p.buffer = reinterpret_cast<unsigned char *>(buffer);
    // A length of 0 makes every ensure with a nonzero need fail, so the print returns 0.
    p.length = static_cast<std::size_t>(length);
    return print_document(item, &p) ? 1 : 0;
}

}  // namespace tcfix::json
