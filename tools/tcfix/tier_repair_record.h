// Brick, inode and extent repair: the record parsers of both versions and
// the pieces they share. Each parser builds its record from the repair file
// alone, checks the record's numbers against the run's super block copy,
// seals it with its checksum, prints it on standard output and returns the
// device offset of its block (or -22).
#pragma once

#include <cstdint>

#include "tier_layout.h"
#include "tier_repair_common.h"

int64_t parse_brick_from_json_v1(ojtr_params_t *params, const cJSON *json, void *record);
int64_t parse_brick_from_json_v2(ojtr_params_t *params, const cJSON *json, void *record);
int64_t parse_inode_from_json_v1(ojtr_params_t *params, const cJSON *json, void *record);
int64_t parse_inode_from_json_v2(ojtr_params_t *params, const cJSON *json, void *record);
int64_t parse_extent_from_json_v1(ojtr_params_t *params, const cJSON *json, void *record);
int64_t parse_extent_from_json_v2(ojtr_params_t *params, const cJSON *json, void *record);

namespace tier_record {

// Device offset of record n of a table of the run's super block: the
// table's start plus n * 4096. The caller has checked n against the table's
// record count. A super block whose layout puts the table where no record
// can be written (wrapping sums, misaligned start, records spilling out of
// the table) is refused with an ERROR line under func's name; -22 then.
int64_t record_offset(const char *func, const ojtr_params_t *params, tier_table_t table, uint64_t n);

} // namespace tier_record
