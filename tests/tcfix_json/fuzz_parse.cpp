// libFuzzer target for tcfix's JSON reader. The first input byte picks the
// options (end check, one failing allocation); the rest is the text. Every
// accepted tree is walked and checked, then freed; sanitizers and the leak
// checker do the rest.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json/cJSON.h"

using namespace tcfix::json;

namespace {

long allocation_calls = 0;
long fail_at = 0;

void *failing_malloc(std::size_t size) {
    if (++allocation_calls == fail_at) {
        return nullptr;
    }
    return std::malloc(size);
}

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t options = data[0];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *value = text.c_str();

    allocation_calls = 0;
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
