// The two libraries under test, behind one shape: parse the text, read every
// element's "i_size" as an unsigned 64-bit value, free the tree; or parse it
// and time printing the tree back as compact text.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct parse_result {
    bool ok;
    std::vector<std::uint64_t> sizes;
};

parse_result parse_with_tcfix_json(const char *text, bool read_sizes);
parse_result parse_with_system_cjson(const char *text, bool read_sizes);

struct print_result {
    bool ok;
    double seconds;    // best of the runs, one print each
    std::string text;  // the printed tree
};

// Prints root compactly runs times with either library's functions.
template <typename Node>
print_result time_printing(const Node *root, char *(*print)(const Node *), void (*free_text)(void *), int runs) {
    print_result result{false, 1e9, {}};
    for (int r = 0; r < runs; r++) {
        const auto start = std::chrono::steady_clock::now();
        char *printed = print(root);
        const auto stop = std::chrono::steady_clock::now();
        if (printed == nullptr) {
            return result;
        }
        result.seconds = std::min(result.seconds, std::chrono::duration<double>(stop - start).count());
        if (r == 0) {
            result.text = printed;
        }
        free_text(printed);
    }
    result.ok = true;
    return result;
}

print_result print_with_tcfix_json(const char *text, int runs);
print_result print_with_system_cjson(const char *text, int runs);
