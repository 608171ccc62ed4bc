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
