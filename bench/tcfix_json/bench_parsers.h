// The two parsers under test, behind one shape: parse the text, read every
// element's "i_size" as an unsigned 64-bit value, free the tree.
#pragma once

#include <cstdint>
#include <vector>

struct parse_result {
    bool ok;
    std::vector<std::uint64_t> sizes;
};

parse_result parse_with_tcfix_json(const char *text, bool read_sizes);
parse_result parse_with_system_cjson(const char *text, bool read_sizes);
