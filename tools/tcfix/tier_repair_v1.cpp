// Repair handlers and record parsers of the V1 format.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ojtr_log.h"
#include "tier_format.h"
#include "tier_repair.h"
#include "tier_repair_super.h"

using namespace tier_super;

// Applies the shared rules in order, with V1's own extent size rule between rules 4 and 6. The
// first failure logs and returns -22.
int32_t __check_sb_params_v1(const tier_super_block_v1_t *sb)
{
    if (check_rules_1_to_4(__func__, sb) != 0)
        return -22;
    if (sb->sb_extent_size < TIER_EXTENT_HEAD_SIZE || sb->sb_extent_size > OJTR_BLOCK_SIZE) {
        OJTR_ERROR("extent size(%u) is invalid. expect size:[%u-4096]", sb->sb_extent_size, TIER_EXTENT_HEAD_SIZE);
        return -22;
    }
    if (check_rule_6(__func__, sb) != 0 || check_rules_9_10(__func__, sb) != 0)
        return -22;
    return 0;
}

int64_t parse_sb_from_json_v1(ojtr_params_t *params, const cJSON *json, void *record)
{
    auto *sb = static_cast<tier_super_block_v1_t *>(record);
    ojtr_field_reader rd(json, __func__);
    sb->sb_magic = TIER_SB_MAGIC;

    int ver_err = 0;
    char ver_text[HEX_TEXT_BUF];
    if (read_keys_head(rd, sb, params->cmd, &ver_err, ver_text) != 0)
        return -22;
    // The version is checked before the remaining keys are read, so a file of another version
    // fails without reading them.
    if (ver_err != 0 || sb->sb_version != TIER_SB_VERSION_V1) {
        OJTR_ERROR("version str %s is invalid:%s. cmd:%d", ver_text, strerror(ver_err), params->cmd);
        return -22;
    }
    if (read_keys_tail(rd, sb) != 0)
        return -22;

    // force skips only the layout rules; the record is still sealed with its checksum and printed.
    if (!params->force) {
        int32_t ret = __check_sb_params_v1(sb);
        if (ret < 0)
            return ret;
    }
    sb->sb_checksum = crc_super_v1(sb);
    __print_super_v1(sb, stdout);
    // The super block always goes to OJTR_SUPER_OFFSET, which is the offset returned.
    return static_cast<int64_t>(OJTR_SUPER_OFFSET);
}

int32_t ojtr_repair_super_v1(ojtr_params_t *params)
{
    return ojtr_repair_common(params, parse_sb_from_json_v1);
}
