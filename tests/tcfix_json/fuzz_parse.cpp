// libFuzzer target for tcfix's JSON module. The first input byte picks the
// options (end check, one failing allocation in the parse or in what follows
// it); the rest is the text. Every accepted tree is walked and checked, then
// printed both ways, parsed again, copied, compared and minified, and the
// properties below must hold; sanitizers and the leak checker do the rest.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json/cJSON.h"

using namespace tcfix::json;

namespace {

long allocation_calls = 0;
long fail_at = 0;
bool failed = false;  // the armed allocation has failed

void *failing_malloc(std::size_t size) {
    if (++allocation_calls == fail_at) {
        failed = true;
        return nullptr;
    }
    return std::malloc(size);
}

// Names the line of a failed check before aborting.
void check_at(bool condition, int line) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}
#define check(condition) check_at((condition), __LINE__)

void check_tree(const cJSON *root) {
    std::vector<const cJSON *> pending{root};
    while (!pending.empty()) {
        const cJSON *node = pending.back();
        pending.pop_back();
        const std::int32_t kind = node->type & kind_mask;
        check(node->type == kind);  // a parsed tree carries no flags
        switch (kind) {
        case kind_false: case kind_null: check(node->valueint == 0); break;
        case kind_true: check(node->valueint == 1); break;
        case kind_number:
            if (node->valuedouble >= 2147483647.0L) {
                check(node->valueint == 2147483647);
            } else if (node->valuedouble <= -2147483648.0L) {
                check(node->valueint == -2147483647 - 1);
            } else {
                check(node->valueint == static_cast<std::int32_t>(node->valuedouble));
            }
            break;
        case kind_string: check(node->valuestring != nullptr && cJSON_GetStringValue(node) == node->valuestring); break;
        case kind_array:
        case kind_object: {
            const cJSON *prev = nullptr;
            int count = 0;
            for (const cJSON *c = node->child; c != nullptr; prev = c, c = c->next, count++) {
                check(c->prev == prev);
                check(c->parent == node);
                check((c->string != nullptr) == (kind == kind_object));
                if (count < 8) {
                    check(cJSON_GetArrayItem(node, count) == c);
                }
                if (kind == kind_object) {
                    // The lookup finds this member or an earlier one with an equal key.
                    const cJSON *found = cJSON_GetObjectItem(node, c->string);
                    check(found != nullptr);
                    const cJSON *walk = node->child;
                    while (walk != found && walk != c) {
                        walk = walk->next;
                    }
                    check(walk == found);
                }
                pending.push_back(c);
            }
            check(cJSON_GetArraySize(node) == count);
            break;
        }
        default: check(false);
        }
        if (kind != kind_array && kind != kind_object) {
            check(node->child == nullptr);
        }
    }
}

// A number's text is what "%1.15Lg" gives where that reads back as the
// value, else what "%1.17Lg" gives where that does. Otherwise a whole number
// of the 64-bit ranges prints as that integer, and any other value has no
// digit to spare: rounded to one significant digit fewer, it reads back as
// another number.
bool reads_back_as(const char *text, long double value) { return std::strtold(text, nullptr) == value; }

void check_number_text(const char *text, long double value) {
    char expected[64];
    for (const int precision : {15, 17}) {
        std::snprintf(expected, sizeof(expected), "%1.*Lg", precision, value);
        if (reads_back_as(expected, value)) {
            check(std::strcmp(text, expected) == 0);
            return;
        }
    }
    if (value == std::trunc(value) && value >= -0x1p63L && value <= 18446744073709551615.0L) {
        if (value < 0) {
            std::snprintf(expected, sizeof(expected), "%lld", static_cast<long long>(value));
        } else {
            std::snprintf(expected, sizeof(expected), "%llu", static_cast<unsigned long long>(value));
        }
        check(std::strcmp(text, expected) == 0);
        return;
    }
    int first = -1;
    int last = -1;
    int position = 0;
    for (const char *c = text; *c != '\0' && *c != 'e'; c++) {
        if (*c >= '0' && *c <= '9') {
            if (*c != '0') {
                first = first < 0 ? position : first;
                last = position;
            }
            position++;
        }
    }
    const int significant = last - first + 1;
    check(significant > 17);
    std::snprintf(expected, sizeof(expected), "%.*Lg", significant - 1, value);
    check(!reads_back_as(expected, value));
}

struct tree_facts {
    bool repeated_key_exact = false;  // an object holds two members with the same key
    bool repeated_key_folded = false; // ... or with keys equal but for A-Z case
    bool infinite_number = false;     // a number too large for long double, which prints as null
    bool allocation_failed = false;
};

tree_facts examine(const cJSON *root) {
    tree_facts facts;
    std::vector<const cJSON *> pending{root};
    while (!pending.empty()) {
        const cJSON *node = pending.back();
        pending.pop_back();
        // Every finite number reads back unchanged from its printed text,
        // its sign included, and the text is the one check_number_text names.
        if (cJSON_IsNumber(node) && std::isinf(node->valuedouble)) {
            facts.infinite_number = true;
        } else if (cJSON_IsNumber(node) && !facts.allocation_failed) {
            cJSON *alone = cJSON_CreateNumber(node->valuedouble);
            char *text = cJSON_PrintUnformatted(alone);
            cJSON *back = text != nullptr ? cJSON_Parse(text) : nullptr;
            if (back == nullptr) {
                check(failed);
                facts.allocation_failed = true;
            } else {
                check(cJSON_IsNumber(back) && back->valuedouble == node->valuedouble &&
                      std::signbit(back->valuedouble) == std::signbit(node->valuedouble));
                check_number_text(text, node->valuedouble);
            }
            cJSON_Delete(back);
            cJSON_free(text);
            cJSON_Delete(alone);
        }
        for (const cJSON *c = node->child; c != nullptr; c = c->next) {
            if (cJSON_IsObject(node)) {
                facts.repeated_key_exact |= cJSON_GetObjectItemCaseSensitive(node, c->string) != c;
                facts.repeated_key_folded |= cJSON_GetObjectItem(node, c->string) != c;
            }
            pending.push_back(c);
        }
    }
    return facts;
}

struct owned {
    std::vector<cJSON *> trees;
    std::vector<char *> texts;
    ~owned() {
        for (cJSON *t : trees) {
            cJSON_Delete(t);
        }
        for (char *t : texts) {
            cJSON_free(t);
        }
    }
    cJSON *keep(cJSON *t) { return trees.push_back(t), t; }
    char *keep(char *t) { return texts.push_back(t), t; }
};

// Printing, parsing again, copying, comparing and minifying an accepted tree.
// A none result is allowed only after the armed allocation has failed.
void check_round_trip(const cJSON *root, const std::string &text, bool end_checked) {
    owned o;
    const tree_facts facts = examine(root);
    if (facts.allocation_failed) {
        check(failed);
        return;
    }
    const char *formatted = o.keep(cJSON_Print(root));
    const char *compact = o.keep(cJSON_PrintUnformatted(root));
    if (formatted == nullptr || compact == nullptr) {
        check(failed);
        return;
    }
    // Formatting only adds whitespace outside strings.
    std::string minified(formatted);
    cJSON_Minify(minified.data());
    check(std::strcmp(minified.c_str(), compact) == 0);

    // Both prints parse completely, into trees that print the same.
    const char *end = nullptr;
    cJSON *from_formatted = o.keep(cJSON_ParseWithOpts(formatted, &end, 1));
    cJSON *from_compact = o.keep(cJSON_ParseWithOpts(compact, &end, 1));
    if (from_formatted == nullptr || from_compact == nullptr) {
        check(failed);
        return;
    }
    const char *again_formatted = o.keep(cJSON_PrintUnformatted(from_formatted));
    const char *again_compact = o.keep(cJSON_PrintUnformatted(from_compact));
    if (again_formatted == nullptr || again_compact == nullptr) {
        check(failed);
        return;
    }
    check(std::strcmp(again_formatted, again_compact) == 0);
    // Members are compared through lookups, which find the first of equal
    // keys, so trees with repeated keys need not compare equal to a copy.
    // Printing keeps every string and every finite number.
    if (!facts.repeated_key_exact) {
        check(cJSON_Compare(from_formatted, from_compact, 1));
        if (!facts.infinite_number) {
            check(cJSON_Compare(root, from_compact, 1));
            check(cJSON_Compare(from_compact, root, 1));
        }
    }

    cJSON *copy = o.keep(cJSON_Duplicate(root, 1));
    if (copy == nullptr) {
        check(failed);
        return;
    }
    const char *copy_text = o.keep(cJSON_PrintUnformatted(copy));
    if (copy_text == nullptr) {
        check(failed);
        return;
    }
    check(std::strcmp(copy_text, compact) == 0);
    if (!facts.repeated_key_exact) {
        check(cJSON_Compare(root, copy, 1));
    }
    if (!facts.repeated_key_folded) {
        check(cJSON_Compare(root, copy, 0));
    }

    // A text that parsed completely keeps its tree when minified: whitespace
    // between tokens is never needed, and comments cannot occur in it.
    std::string source(text.c_str());
    cJSON_Minify(source.data());
    check(std::strlen(source.c_str()) <= std::strlen(text.c_str()));
    if (end_checked) {
        cJSON *from_minified = o.keep(cJSON_ParseWithOpts(source.c_str(), &end, 1));
        if (from_minified == nullptr) {
            check(failed);
            return;
        }
        const char *minified_text = o.keep(cJSON_PrintUnformatted(from_minified));
        if (minified_text == nullptr) {
            check(failed);
            return;
        }
        check(std::strcmp(minified_text, compact) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t options = data[0];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *value = text.c_str();

    allocation_calls = 0;
    failed = false;
    fail_at = (options & 0x80) ? (options & 0x3F) + 1 : 0;
    cJSON_Hooks hooks{failing_malloc, nullptr};
    cJSON_InitHooks(&hooks);

    const char *end = nullptr;
    cJSON *root = cJSON_ParseWithOpts(value, &end, options & 1);
    const std::size_t length = std::strlen(value);
    check(end != nullptr && end >= value && end <= value + length);
    if (root != nullptr) {
        check(cJSON_GetErrorPtr() == nullptr);
        check_tree(root);
        if ((options & 0x40) && fail_at <= allocation_calls) {
            fail_at = allocation_calls + (options & 0x3F) + 1;  // fail one allocation after the parse
        }
        check_round_trip(root, text, options & 1);
        cJSON_Delete(root);
    } else {
        const char *error = cJSON_GetErrorPtr();
        check(error != nullptr);
        check(cJSON_GetErrorPosition() <= length);
        check(value + cJSON_GetErrorPosition() == end);
        check(std::strncmp(error, end, error_context_size - 1) == 0);
    }
    cJSON_InitHooks(nullptr);
    return 0;
}
