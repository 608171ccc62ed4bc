// Brick repair of both versions. The two versions share the brick record, so
// one parser serves both; only the function name in the log lines differs.
#include <cstdio>
#include <cstring>
#include <uuid/uuid.h>

#include "ojtr_log.h"
#include "tier_format.h"
#include "tier_repair.h"
#include "tier_repair_record.h"

namespace {

// A brick id is a local brick path: "/zk/data/oj/local/", a 38-character
// volume UUID, "/" and a 36-character UUID.
constexpr int BRICKID_TEXT_LEN = 93;

int64_t parse_brick(const char *func, ojtr_params_t *params, const cJSON *json, void *record,
                    void (*print)(tier_brick_info_v1_t *, int64_t, FILE *))
{
    auto *bi = static_cast<tier_brick_info_v1_t *>(record);
    auto *sb = static_cast<const tier_super_block_v1_t *>(params->sb);
    ojtr_field_reader rd(json, func);

    bi->bi_magic = TIER_BRICK_MAGIC;
    if (rd.u32("bi_use", &bi->bi_use) != 0 || rd.u32("bi_no", &bi->bi_no) != 0)
        return -22;
    if (bi->bi_use != 0) {
        if (rd.uuid("bi_uuid", bi->bi_uuid) != 0 || rd.text("bi_brickid", bi->bi_brickid, TIER_BRICKID_LEN - 1) != 0)
            return -22;
        if (strlen(bi->bi_brickid) != BRICKID_TEXT_LEN) {
            ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "bi_brickid(%s) is invalid, expect_len:%d", bi->bi_brickid,
                     BRICKID_TEXT_LEN);
            return -22;
        }
        if (rd.u32("bi_unlink", &bi->bi_unlink, false) != 0)
            return -22;
    } else {
        // A free slot gets a fresh identity; whatever else the file says is dropped.
        uuid_generate(bi->bi_uuid);
    }

    if (bi->bi_no >= sb->sb_brick_cnt) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "bi_no %u is invalid, max: %u", bi->bi_no, sb->sb_brick_cnt);
        return -22;
    }
    const int64_t offset = tier_record::record_offset(func, params, TIER_TABLE_BRICK, bi->bi_no);
    if (offset < 0)
        return -22;
    bi->bi_checksum = crc_brick_v1(bi);
    print(bi, offset, stdout);
    return offset;
}

} // namespace

int64_t parse_brick_from_json_v1(ojtr_params_t *params, const cJSON *json, void *record)
{
    return parse_brick(__func__, params, json, record, __print_brick_v1);
}

int64_t parse_brick_from_json_v2(ojtr_params_t *params, const cJSON *json, void *record)
{
    return parse_brick(__func__, params, json, record, __print_brick_v2);
}

int32_t ojtr_repair_brick_v1(ojtr_params_t *params)
{
    if (params->sb == nullptr)
        return -22;
    return ojtr_repair_common(params, parse_brick_from_json_v1);
}

int32_t ojtr_repair_brick_v2(ojtr_params_t *params)
{
    if (params->sb == nullptr)
        return -22;
    return ojtr_repair_common(params, parse_brick_from_json_v2);
}
