// Inode repair of both versions. The records differ only in their last two
// words: reserved (always 0) in V1, "new_data" and "i_blocks" in V2.
#include <cstdio>
#include <type_traits>

#include "ojtr_log.h"
#include "tier_format.h"
#include "tier_repair.h"
#include "tier_repair_record.h"

namespace {

// Fills one inode record of either version from its repair file entry. read_extra reads the
// version's last two words, and print shows the finished record. Returns the record's device
// offset, or -22 when a key fails to read, a number lies outside the super block's counts, or the
// offset is refused.
template <typename Inode, typename Extra, typename Print>
int64_t parse_inode(const char *func, ojtr_params_t *params, const cJSON *json, void *record, Extra read_extra,
                    Print print)
{
    auto *inode = static_cast<Inode *>(record);
    auto *sb = static_cast<const tier_super_block_v1_t *>(params->sb);
    ojtr_field_reader rd(json, func);

    inode->i_magic = TIER_INODE_MAGIC;
    if (rd.u32("i_no", &inode->i_no) != 0 || rd.u16("i_use", &inode->i_use) != 0)
        return -22;
    // An unused inode (i_use 0) takes only i_no and i_use from the file. Its other fields keep
    // whatever the record buffer already held, and i_brick_no is still checked below.
    if (inode->i_use != 0) {
        if (rd.u64("i_atime", &inode->i_atime, false) != 0 || rd.u64("i_ctime", &inode->i_ctime, false) != 0 ||
            rd.u64("i_mtime", &inode->i_mtime, false) != 0 || rd.u64("i_dtime", &inode->i_dtime, false) != 0 ||
            rd.uuid("i_uuid", inode->i_uuid) != 0 || rd.u64("i_size", &inode->i_size) != 0 ||
            rd.u32("i_priority", &inode->i_priority) != 0 || rd.u32_of_u64("i_brick_no", &inode->i_brick_no) != 0 ||
            rd.u16("i_unlink", &inode->i_unlink, false) != 0 || read_extra(rd, inode) != 0)
            return -22;
    }

    // Both numbers are checked against the run's super block copy before record_offset uses i_no.
    // With an inode count of 100, i_no 100 is refused here.
    if (inode->i_no >= sb->sb_inode_cnt || inode->i_brick_no >= sb->sb_brick_cnt) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "i_no %u or brick_no %u is invalid, max i_cnt:%u, max b_cnt:%u",
                 inode->i_no, inode->i_brick_no, sb->sb_inode_cnt, sb->sb_brick_cnt);
        return -22;
    }
    const int64_t offset = tier_record::record_offset(func, params, TIER_TABLE_INODE, inode->i_no);
    if (offset < 0)
        return -22;
    // The checksum is taken after every field is set, so it covers the parsed values. The
    // version's function is chosen at compile time from Inode.
    if constexpr (std::is_same_v<Inode, tier_inode_v2_t>)
        inode->i_checksum = crc_inode_v2(inode);
    else
        inode->i_checksum = crc_inode_v1(inode);
    print(inode, offset, stdout);
    return offset;
}

} // namespace

int64_t parse_inode_from_json_v1(ojtr_params_t *params, const cJSON *json, void *record)
{
    // The reserved words stay 0 whatever the file holds.
    return parse_inode<tier_inode_v1_t>(
        __func__, params, json, record, [](ojtr_field_reader &, tier_inode_v1_t *) { return 0; }, __print_inode_v1);
}

int64_t parse_inode_from_json_v2(ojtr_params_t *params, const cJSON *json, void *record)
{
    return parse_inode<tier_inode_v2_t>(
        __func__, params, json, record,
        [](ojtr_field_reader &rd, tier_inode_v2_t *inode) {
            // If either V2 word fails to read, the whole record fails with -22.
            return rd.u64("new_data", &inode->new_data, false) != 0 || rd.u64("i_blocks", &inode->i_blocks, false) != 0
                       ? -22
                       : 0;
        },
        __print_inode_v2);
}

int32_t ojtr_repair_inode_v1(ojtr_params_t *params)
{
    // The parser reads the super block copy through params->sb, so a run without one is refused
    // here with -22.
    if (params->sb == nullptr)
        return -22;
    return ojtr_repair_common(params, parse_inode_from_json_v1);
}

int32_t ojtr_repair_inode_v2(ojtr_params_t *params)
{
    if (params->sb == nullptr)
        return -22;
    return ojtr_repair_common(params, parse_inode_from_json_v2);
}
