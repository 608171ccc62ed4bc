/*
 * Turns a record number of one super block table into the device offset of that record's block. It
 * refuses any geometry that tier_check_table rejects and any number past the table's end.
 */
#include "tier_repair_record.h"

#include "ojtr_log.h"

namespace tier_record {

int64_t record_offset(const char *func, const ojtr_params_t *params, tier_table_t table, uint64_t n)
{
    char why[256];
    tier_table_span_t span;
    if (tier_check_table(static_cast<const tier_super_block_v1_t *>(params->sb), table, &span, why, sizeof(why)) !=
        0) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "super block geometry refused, dev:%s: %s", params->dev_path, why);
        return -22;
    }
    // Example: a table of 8 records accepts n from 0 to 7; n 8 is logged and refused.
    if (n >= static_cast<uint64_t>(span.count)) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "record %lu lies beyond the table of %d records, dev:%s",
                 static_cast<unsigned long>(n), span.count, params->dev_path);
        return -22;
    }
    // tier_check_table guarantees that the whole table lies below 2^63.
    return span.start + static_cast<int64_t>(n) * static_cast<int64_t>(OJTR_BLOCK_SIZE);
}

} // namespace tier_record
