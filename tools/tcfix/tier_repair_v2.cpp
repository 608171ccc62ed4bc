// Repair handlers and record parsers of the V2 format, and the conversion of
// a V1 super block into V2.
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ojtr_log.h"
#include "tier_format.h"
#include "tier_geometry_v2.h"
#include "tier_repair.h"
#include "tier_repair_super.h"

using namespace tier_super;
using namespace tcfix::json;

int32_t __check_sb_params_v2(const tier_super_block_v2_t *sb)
{
    auto *common = reinterpret_cast<const tier_super_block_v1_t *>(sb);
    if (check_rules_1_to_4(__func__, common) != 0)
        return -22;
    // The record must end within its block: both sums in 64 bits, and the map
    // entries counted at their real 16 bytes whatever sb_size_mapped_meta says.
    const uint64_t stated = uint64_t(sb->sb_extent_size) + sb->sb_total_map_size + sb->sb_hot_size;
    const uint64_t real = uint64_t(sb->sb_extent_size) + uint64_t(TIER_MAPPED_META_SIZE) * sb->sb_map_cnt +
                          sb->sb_hot_size;
    // Example: extent_size 256, map_cnt 4 and hot_size 0 give real = 256 + 4 *
    // TIER_MAPPED_META_SIZE. That sum must stay within OJTR_BLOCK_SIZE even when total_map_size
    // states 0.
    if (sb->sb_extent_size < TIER_EXTENT_HEAD_SIZE || sb->sb_extent_size > OJTR_BLOCK_SIZE ||
        stated > OJTR_BLOCK_SIZE || real > OJTR_BLOCK_SIZE) {
        OJTR_ERROR("extent size(%u) is invalid. totoal extent_size:%u, expect size:[%u-4096]", sb->sb_extent_size,
                   sb->sb_total_extent_size, TIER_EXTENT_HEAD_SIZE);
        return -22;
    }
    if (check_rule_6(__func__, common) != 0)
        return -22;
    // The smallest allocation may not exceed one data block; equal sizes pass.
    if (sb->sb_min_alloc_size > sb->sb_block_size) {
        OJTR_ERROR("min_alloc_size(%" PRIu64 ") is invalid. block_size:%u", uint64_t(sb->sb_min_alloc_size),
                   sb->sb_block_size);
        return -22;
    }
    // At most 64 map entries are allowed, and total_map_size must equal size_mapped_meta times
    // map_cnt in 64 bits. For example, 4 entries of 16 bytes need 64.
    if (sb->sb_map_cnt > 64 || uint64_t(sb->sb_total_map_size) != uint64_t(sb->sb_size_mapped_meta) * sb->sb_map_cnt) {
        OJTR_ERROR("map params is invalid. map_cnt:%u, map_size:%u, total_map_size:%u", sb->sb_map_cnt,
                   sb->sb_size_mapped_meta, sb->sb_total_map_size);
        return -22;
    }
    // The data offset and uuid rules come last, after every term they sum has been bounded.
    if (check_rules_9_10(__func__, common) != 0)
        return -22;
    return 0;
}

int64_t parse_sb_from_json_v2(ojtr_params_t *params, const cJSON *json, void *record)
{
    auto *sb = static_cast<tier_super_block_v2_t *>(record);
    // Both views point at the same record: common fills the fields shared with V1, and sb fills
    // the V2-only ones.
    auto *common = reinterpret_cast<tier_super_block_v1_t *>(record);
    ojtr_field_reader rd(json, __func__);
    sb->sb_magic = TIER_SB_MAGIC;

    int ver_err = 0;
    char ver_text[HEX_TEXT_BUF];
    if (read_keys_head(rd, common, params->cmd, &ver_err, ver_text) != 0)
        return -22;
    // Unlike V1, the version value is not checked here; it selects the path below.
    if (ver_err != 0) {
        OJTR_ERROR("version str %s is invalid:%s. cmd:%d", ver_text, strerror(ver_err), params->cmd);
        return -22;
    }
    if (read_keys_tail(rd, common) != 0)
        return -22;

    // A V2 version reads the five V2 keys and derives sb_total_extent_size from them. A V1 version
    // is accepted only under the convert command, where calc_super_block_v2 works on params->fd
    // and the record. Any other version or command is refused.
    if (sb->sb_version == TIER_SB_VERSION_V2) {
        if (rd.u32("min_alloc_size", &sb->sb_min_alloc_size) != 0 ||
            rd.u32("total_map_size", &sb->sb_total_map_size) != 0 || rd.u32("map_cnt", &sb->sb_map_cnt) != 0 ||
            rd.u32("size_mapped_meta", &sb->sb_size_mapped_meta) != 0 || rd.u32("hot_size", &sb->sb_hot_size) != 0)
            return -22;
        sb->sb_total_extent_size = sb->sb_extent_size + sb->sb_total_map_size + sb->sb_hot_size;
    } else if (params->cmd == OJTR_CMD_CONVERT_SUPER && sb->sb_version == TIER_SB_VERSION_V1) {
        int32_t ret = calc_super_block_v2(params->fd, sb);
        if (ret < 0) {
            OJTR_ERROR("convert super block failed:%d", ret);
            return -22;
        }
        // The version is set to V2 after the conversion, so the rule check and the checksum see a
        // V2 record.
        sb->sb_version = TIER_SB_VERSION_V2;
    } else {
        OJTR_ERROR("version %u is invalid, cmd:%d", sb->sb_version, params->cmd);
        return -22;
    }

    if (!params->force) {
        int32_t ret = __check_sb_params_v2(sb);
        if (ret < 0)
            return ret;
    }
    sb->sb_checksum = crc_super_v2(sb);
    __printf_super_v2(sb, stdout);
    return static_cast<int64_t>(OJTR_SUPER_OFFSET);
}

int32_t ojtr_repair_super_v2(ojtr_params_t *params)
{
    return ojtr_repair_common(params, parse_sb_from_json_v2);
}

int32_t ojtr_convert_super_v2(ojtr_params_t *params)
{
    assert(params != nullptr);
    if (params->repair_conf == nullptr || params->fd < 0)
        return -22;

    void *record = nullptr;
    // The record is a block-sized, block-aligned buffer, zeroed so that fields the parse leaves
    // unset read as 0.
    int err = posix_memalign(&record, OJTR_BLOCK_SIZE, OJTR_BLOCK_SIZE);
    if (err != 0) {
        OJTR_ERROR("posix memalign failed:%d", err);
        return -12;
    }
    memset(record, 0, OJTR_BLOCK_SIZE);

    cJSON *json = ojtr_json_load(params->repair_conf);
    if (json == nullptr) {
        OJTR_ERROR("load repair conf %s failed:%s", params->repair_conf, strerror(errno));
        free(record);
        return -22;
    }

    // The computed super block is only shown: a conversion never writes.
    int32_t ret = 0;
    // The parsed offset is only checked for failure. On success, the buffer is freed without any
    // write and 0 is returned.
    const int64_t parsed = parse_sb_from_json_v2(params, json, record);
    if (parsed < 0) {
        // Negative results from -1 to -4095 pass through as error codes; anything lower becomes
        // -22.
        ret = parsed >= -4095 ? static_cast<int32_t>(parsed) : -22;
        OJTR_ERROR("parse meta info failed:%d, cmd:%d, dev:%s, conf:%s", ret, params->cmd, params->dev_path,
                   params->repair_conf);
    }
    cJSON_Delete(json);
    free(record);
    return ret;
}
