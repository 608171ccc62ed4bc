/*
 * Reads a benchmark document with the system cJSON library. One call collects each record's
 * "i_size" as an unsigned 64-bit value; the other parses once and hands the tree to time_printing
 * for timed compact prints.
 */
#include "bench_parsers.h"

#include <cjson/cJSON.h>

parse_result parse_with_system_cjson(const char *text, bool read_sizes) {
    parse_result result{false, {}};
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        return result;
    }
    result.ok = true;
    if (read_sizes) {
        // Walks the root's children as the records, pushing one value per record (0 when it is no
        // number) so that positions match the generated sizes.
        for (const cJSON *e = root->child; e != nullptr; e = e->next) {
            const cJSON *size = cJSON_GetObjectItem(e, "i_size");
            // Values at or above 2^64 (rounded up from 2^64 - 1) read as the largest.
            std::uint64_t v = 0;
            if (cJSON_IsNumber(size)) {
                // Converting a double at or above 2^64 to uint64_t is undefined behaviour, hence
                // the clamp.
                v = size->valuedouble >= 18446744073709551616.0 ? UINT64_MAX
                                                                : static_cast<std::uint64_t>(size->valuedouble);
            }
            result.sizes.push_back(v);
        }
    }
    cJSON_Delete(root);
    return result;
}

print_result print_with_system_cjson(const char *text, int runs) {
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        return print_result{false, 0, {}};
    }
    const print_result result = time_printing<cJSON>(root, cJSON_PrintUnformatted, cJSON_free, runs);
    cJSON_Delete(root);
    return result;
}
