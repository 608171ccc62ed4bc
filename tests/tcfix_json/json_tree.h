// Small helpers shared by the JSON reader's tests.
#pragma once

#include <memory>
#include <string>

#include "json/cJSON.h"

namespace tcfix::json::test {

struct tree_deleter {
    void operator()(cJSON *root) const { cJSON_Delete(root); }
};
using tree = std::unique_ptr<cJSON, tree_deleter>;

// Parses a text that may hold NUL bytes (the reader sees it up to the first).
inline tree parse(const std::string &text) { return tree(cJSON_Parse(text.c_str())); }

}  // namespace tcfix::json::test

namespace tcfix::json::test {

// A printed text, freed with cJSON_free.
struct text_deleter {
    void operator()(char *text) const { cJSON_free(text); }
};
using printed = std::unique_ptr<char, text_deleter>;

// The text, or "<none>" when printing failed.
inline std::string print(const cJSON *item, bool format = false) {
    printed text(format ? cJSON_Print(item) : cJSON_PrintUnformatted(item));
    return text ? std::string(text.get()) : std::string("<none>");
}

// Arrays nested depth levels, the innermost holding the number 1.
inline tree nested_arrays(std::size_t depth) {
    tree root(cJSON_CreateArray());
    cJSON *inner = root.get();
    for (std::size_t i = 1; i < depth; i++) {
        cJSON *level = cJSON_CreateArray();
        cJSON_AddItemToArray(inner, level);
        inner = level;
    }
    cJSON_AddItemToArray(inner, cJSON_CreateNumber(1));
    return root;
}

}  // namespace tcfix::json::test
