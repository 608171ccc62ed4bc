/*
 * Does the same two jobs as the system cJSON wrapper, through tcfix's cJSON-shaped interface: one
 * parse that can collect each record's "i_size", and one parse whose tree is timed while printing.
 */
#include "bench_parsers.h"

#include "json/cJSON.h"

using namespace tcfix::json;

parse_result parse_with_tcfix_json(const char *text, bool read_sizes) {
    parse_result result{false, {}};
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        return result;
    }
    result.ok = true;
    if (read_sizes) {
        for (const cJSON *e = root->child; e != nullptr; e = e->next) {
            const cJSON *size = cJSON_GetObjectItem(e, "i_size");
            // Each record pushes one value, 0 when "i_size" is no number, so that positions match
            // the generated sizes; valuedouble is cast without a clamp.
            result.sizes.push_back(cJSON_IsNumber(size) ? static_cast<std::uint64_t>(size->valuedouble) : 0);
        }
    }
    cJSON_Delete(root);
    return result;
}

print_result print_with_tcfix_json(const char *text, int runs) {
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        return print_result{false, 0, {}};
    }
    const print_result result = time_printing<cJSON>(root, cJSON_PrintUnformatted, cJSON_free, runs);
    cJSON_Delete(root);
    return result;
}
