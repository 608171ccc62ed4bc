// Copying and comparing trees, and removing whitespace and comments from a
// JSON text. Copying and comparing descend at most as deep as the parser
// nests, so neither can exhaust the stack (nor loop on a tree that references
// itself).
#include <cstring>

#include "cJSON.h"
#include "cJSON_internal.h"

namespace tcfix::json {

using namespace detail;

namespace {

// depth: the number of nodes above item. An array or object (or any node
// with children) beyond the parser's nesting limit fails the copy.
cJSON *duplicate(const cJSON *item, bool recurse, std::size_t depth) {
    if (recurse && depth >= nesting_limit && (is_container(item) || item->child != nullptr)) {
        return nullptr;
    }
    cJSON *newitem = cJSON_New_Item(&global_hooks);
    if (newitem == nullptr) {
        return nullptr;
    }
    newitem->type = item->type & ~flag_reference;
    newitem->valueint = item->valueint;
    newitem->valuedouble = item->valuedouble;
    if (item->valuestring != nullptr) {
        newitem->valuestring = cJSON_strdup(item->valuestring, &global_hooks);
        if (newitem->valuestring == nullptr) {
            cJSON_Delete(newitem);
            return nullptr;
        }
    }
    if (item->string != nullptr) {
        newitem->string = (item->type & flag_const_key) ? item->string : cJSON_strdup(item->string, &global_hooks);
        if (newitem->string == nullptr) {
            cJSON_Delete(newitem);
            return nullptr;
        }
    }
    if (!recurse || item->child == nullptr) {
        return newitem;
    }
    cJSON *last = nullptr;
    for (const cJSON *child = item->child; child != nullptr; child = child->next) {
        cJSON *newchild = duplicate(child, true, depth + 1);
        if (newchild == nullptr) {
            cJSON_Delete(newitem);  // with the children copied so far
            return nullptr;
        }
        if (last == nullptr) {
            newitem->child = newchild;
        } else {
            last->next = newchild;
            newchild->prev = last;
        }
        newchild->parent = newitem;
        last = newchild;
    }
    return newitem;
}

cJSON *lookup(const cJSON *object, const char *key, bool case_sensitive) {
    return case_sensitive ? cJSON_GetObjectItemCaseSensitive(object, key) : cJSON_GetObjectItem(object, key);
}

// depth: the number of arrays and objects around a and b.
bool compare(const cJSON *a, const cJSON *b, bool case_sensitive, std::size_t depth) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    const std::int32_t kind = a->type & kind_mask;
    if (kind != (b->type & kind_mask)) {
        return false;
    }
    switch (kind) {
    case kind_false: case kind_true: case kind_null: case kind_number:
    case kind_string: case kind_raw: case kind_array: case kind_object:
        break;
    default:
        return false;  // a node without a value equals nothing
    }
    if (a == b) {
        return true;
    }
    switch (kind) {
    case kind_number:
        return a->valuedouble == b->valuedouble;
    case kind_string:
    case kind_raw:
        return a->valuestring != nullptr && b->valuestring != nullptr &&
               std::strcmp(a->valuestring, b->valuestring) == 0;
    case kind_array: {
        if (depth >= nesting_limit) {
            return false;
        }
        const cJSON *ea = a->child;
        const cJSON *eb = b->child;
        for (; ea != nullptr && eb != nullptr; ea = ea->next, eb = eb->next) {
            if (!compare(ea, eb, case_sensitive, depth + 1)) {
                return false;
            }
        }
        return ea == nullptr && eb == nullptr;
    }
    case kind_object: {
        if (depth >= nesting_limit) {
            return false;
        }
        for (const cJSON *ma = a->child; ma != nullptr; ma = ma->next) {
            if (!compare(ma, lookup(b, ma->string, case_sensitive), case_sensitive, depth + 1)) {
                return false;
            }
        }
        // The other direction. A member of b that its own key finds first was
        // already compared above with the member of a that the same key finds
        // first (the key rules are equivalences); comparing it again would
        // double the work at every level of nested objects.
        for (const cJSON *mb = b->child; mb != nullptr; mb = mb->next) {
            const cJSON *ma = lookup(a, mb->string, case_sensitive);
            if (ma == nullptr) {
                return false;
            }
            if (lookup(b, mb->string, case_sensitive) != mb && !compare(ma, mb, case_sensitive, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    default:
        return true;  // false, true, null
    }
}

}  // namespace

cJSON *cJSON_Duplicate(const cJSON *item, cJSON_bool recurse) {
    if (item == nullptr) {
        return nullptr;
    }
    return duplicate(item, recurse != 0, 0);
}

cJSON_bool cJSON_Compare(const cJSON *a, const cJSON *b, cJSON_bool case_sensitive) {
    return compare(a, b, case_sensitive != 0, 0) ? 1 : 0;
}

void cJSON_Minify(char *json) {
    if (json == nullptr) {
        return;
    }
    char *into = json;
    while (*json != '\0') {
        switch (*json) {
        case ' ': case '\t': case '\r': case '\n':
            json++;
            break;
        case '/':
            if (json[1] == '/') {
                // To the end of the line; the line end goes as whitespace.
                json += 2;
                while (*json != '\0' && *json != '\n') {
                    json++;
                }
            } else if (json[1] == '*') {
                // To the next star-slash pair, or to the end of the text.
                json += 2;
                while (*json != '\0' && !(json[0] == '*' && json[1] == '/')) {
                    json++;
                }
                if (*json != '\0') {
                    json += 2;
                }
            } else {
                *into++ = *json++;
            }
            break;
        case '"':
            // Copied as it stands; a backslash takes the byte after it along,
            // unless the text ends there.
            *into++ = *json++;
            while (*json != '\0' && *json != '"') {
                if (*json == '\\' && json[1] != '\0') {
                    *into++ = *json++;
                }
                *into++ = *json++;
            }
            if (*json != '\0') {
                *into++ = *json++;
            }
            break;
        default:
            *into++ = *json++;
            break;
        }
    }
    *into = '\0';
}

}  // namespace tcfix::json
