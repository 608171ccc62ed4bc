// The common dump loop: walks one metadata table in 1 MiB pieces, hands each
// 4096-byte record to the version's formatter and frames the output as one
// JSON array, with an error object for each record that cannot be read or
// fails its checks.
#pragma once

#include <cstdint>

#include "ojtr_params.h"

// 0 printed, 1 filtered out, -14 failed its checks (already reported).
using meta_format_func_t = int32_t (*)(int32_t no, void *meta, const char *delim, ojtr_params_t *params);

int32_t ojtr_dump_common(ojtr_params_t *params, const char *meta_type, int64_t meta_start, int32_t max_cnt,
                         meta_format_func_t format_func);
