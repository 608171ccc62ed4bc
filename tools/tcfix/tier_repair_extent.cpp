// Extent repair of both versions. The head is common; a V1 record carries its
// bitmap words, a V2 record its mapped-meta slots, each filled from an array
// of the repair file. V2 reads only part of the head.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ojtr_log.h"
#include "tier_format.h"
#include "tier_repair.h"
#include "tier_repair_record.h"

using namespace tcfix::json;

namespace {

// finish_extent reads the block and inode counts through this V1 view for both versions.
const tier_super_block_v1_t *sb_common(const ojtr_params_t *params)
{
    return static_cast<const tier_super_block_v1_t *>(params->sb);
}

// Steps shared by both versions after the version's own keys: the number
// check, the checksum (by the caller's seal), the offset and the print.
template <typename Seal, typename Print>
int64_t finish_extent(const char *func, ojtr_params_t *params, tier_extent_v1_t *ex, Seal seal, Print print)
{
    const tier_super_block_v1_t *sb = sb_common(params);
    // te_reserved1 holds the value of key "te_no". Both checks also apply to a free record, whose
    // te_inode_no stays 0 from the zeroed buffer.
    if (ex->te_reserved1 >= sb->sb_block_cnt || ex->te_inode_no >= sb->sb_inode_cnt) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "te_no %" PRIu64 " or i_no %u is invalid, block_cnt:%u, inode_cnt:%u",
                 ex->te_reserved1, ex->te_inode_no, sb->sb_block_cnt, sb->sb_inode_cnt);
        return -22;
    }
    // The record's place in the extent table follows from te_no alone.
    const int64_t offset = tier_record::record_offset(func, params, TIER_TABLE_EXTENT, ex->te_reserved1);
    if (offset < 0)
        return -22;
    // The checksum is computed after every field is set and before printing, so the printed record
    // shows it.
    seal(ex);
    print(ex, offset);
    return offset;
}

// "te_sampling_low" is stored big-endian; the debug line shows the number.
int32_t read_sampling(ojtr_field_reader &rd, tier_extent_v1_t *ex)
{
    // te_sampling_low is required; te_sampling_mid and te_sampling_high may be missing and then
    // stay 0.
    if (rd.u32("te_sampling_low", &ex->te_sampling_low) != 0)
        return -22;
    // The bytes are swapped unconditionally: 1 becomes 0x01000000.
    ex->te_sampling_low = __builtin_bswap32(ex->te_sampling_low);
    if (rd.u32("te_sampling_mid", &ex->te_sampling_mid, false) != 0 ||
        rd.u32("te_sampling_high", &ex->te_sampling_high, false) != 0)
        return -22;
    return 0;
}

} // namespace

int64_t parse_extent_from_json_v1(ojtr_params_t *params, const cJSON *json, void *record)
{
    const char *func = __func__;
    auto *ex = static_cast<tier_extent_v1_t *>(record);
    const tier_super_block_v1_t *sb = sb_common(params);
    char why[256];
    // The record, bitmap and checksum must stay inside the 4096-byte block.
    if (tier_check_extent_geometry_v1(sb, why, sizeof(why)) != 0) {
        OJTR_ERROR("super block geometry refused, dev:%s: %s", params->dev_path, why);
        return -22;
    }
    ojtr_field_reader rd(json, func);
    if (rd.u16("te_use", &ex->te_use) != 0 || rd.u64("te_no", &ex->te_reserved1) != 0)
        return -22;
    // A free record keeps only te_use and te_no; the other keys and the bitmap are not read.
    if (ex->te_use != 0) {
        if (rd.u32("te_block", &ex->te_block) != 0 || rd.u64("te_size", &ex->te_size) != 0 ||
            rd.u32("te_inode_no", &ex->te_inode_no) != 0 || read_sampling(rd, ex) != 0 ||
            rd.u16("te_clean", &ex->te_clean) != 0 || rd.u32("te_ntime", &ex->te_ntime, false) != 0 ||
            rd.u64("te_hot", &ex->te_hot, false) != 0)
            return -22;

        // Whole 64-bit words fitting after the head; a remainder under 8 bytes stays zero.
        const int cnt = static_cast<int>((sb->sb_extent_size - TIER_EXTENT_HEAD_SIZE) / 8);
        const cJSON *bitmap = cJSON_GetObjectItem(json, "te_bitmap");
        // The array must hold exactly cnt entries; a shorter or longer one is refused.
        if (bitmap == nullptr || !cJSON_IsArray(bitmap) || cJSON_GetArraySize(bitmap) != cnt) {
            OJTR_ERROR("te_bitmap is invalid. bitmap:%p, cnt:%d", static_cast<const void *>(bitmap), cnt);
            return -22;
        }
        unsigned char *words = static_cast<unsigned char *>(record) + TIER_EXTENT_HEAD_SIZE;
        int i = 0;
        for (const cJSON *item = bitmap->child; item != nullptr && i < cnt; item = item->next, i++) {
            if (!cJSON_IsNumber(item)) {
                OJTR_ERROR("te_bitmap index %d is invalid, value:%p", i, static_cast<const void *>(item));
                return -22;
            }
            const uint64_t w = ojtr_number_to_u64(item->valuedouble);
            // Each word is stored in host byte order; memcpy avoids an unaligned 64-bit store.
            memcpy(words + 8 * i, &w, sizeof(w));
        }
    }
    // V1 checksums sb_extent_size bytes of the record.
    return finish_extent(
        func, params, ex, [sb](tier_extent_v1_t *e) { e->te_checksum = crc_extent_v1(e, sb->sb_extent_size); },
        [sb](const tier_extent_v1_t *e, int64_t off) { __print_extent_v1(e, off, sb, stdout); });
}

int64_t parse_extent_from_json_v2(ojtr_params_t *params, const cJSON *json, void *record)
{
    const char *func = __func__;
    auto *ex = static_cast<tier_extent_v2_t *>(record);
    const auto *sb = static_cast<const tier_super_block_v2_t *>(params->sb);
    char why[256];
    // The head, every map slot and the checksum must stay inside the block.
    if (tier_check_extent_geometry_v2(sb, why, sizeof(why)) != 0) {
        OJTR_ERROR("super block geometry refused, dev:%s: %s", params->dev_path, why);
        return -22;
    }
    ojtr_field_reader rd(json, func);
    if (rd.u16("te_use", &ex->te_use) != 0 || rd.u64("te_no", &ex->te_reserved1) != 0)
        return -22;
    if (ex->te_use != 0) {
        // Of the head, V2 reads only the inode number and the sampling fields.
        if (rd.u32("te_inode_no", &ex->te_inode_no) != 0 || read_sampling(rd, ex) != 0)
            return -22;

        const cJSON *maps = cJSON_GetObjectItem(json, "te_mapped_meta");
        if (maps == nullptr || !cJSON_IsArray(maps)) {
            OJTR_ERROR("te_mapped_meta is invalid. te_mapped_meta:%p", static_cast<const void *>(maps));
            return -22;
        }
        // The map slots begin right after sb_extent_size bytes, and the geometry check keeps all
        // sb_map_cnt slots inside the block.
        unsigned char *slots = static_cast<unsigned char *>(record) + sb->sb_extent_size;
        int i = 0;
        // There is no required count: unlisted slots stay zero, and a repeated mapno overwrites
        // the earlier slot.
        for (const cJSON *item = maps->child; item != nullptr; item = item->next, i++) {
            if (!cJSON_IsObject(item)) {
                OJTR_ERROR("te_mapped_meta index %d is invalid, value:%p", i, static_cast<const void *>(item));
                return -22;
            }
            ojtr_field_reader erd(item, func);
            uint32_t mapno = 0;
            if (erd.u32("mapno", &mapno) != 0)
                return -22;
            if (mapno >= sb->sb_map_cnt) {
                OJTR_ERROR("te_mapped_meta mapno %d is invalid, index:%d, map_cnt:%d", static_cast<int>(mapno), i,
                           static_cast<int>(sb->sb_map_cnt));
                return -22;
            }
            // A later element for the same slot replaces every field of it.
            tier_mapped_meta_v2_t m{};
            uint32_t clean = 0, len = 0;
            // clean keeps 1 bit and len 31 bits, so the two pack into 32 bits below.
            if (erd.u64("offset", &m.offset) != 0 || erd.u32_bits("clean", &clean, 1u) != 0 ||
                erd.u32_bits("len", &len, 0x7FFFFFFFu) != 0)
                return -22;
            // The length may be at most one block.
            if (len > sb->sb_block_size) {
                OJTR_ERROR("map %d orig_len(%u) is invalid, block_size:%u", static_cast<int>(mapno), len,
                           sb->sb_block_size);
                return -22;
            }
            // For example, len 4096 with clean 1 gives clean_len 8193.
            m.clean_len = (len << 1) | clean;
            if (erd.u16("begin", &m.begin) != 0 || erd.u16("cnt", &m.cnt) != 0)
                return -22;
            // The 64-bit product keeps the slot offset from wrapping for large mapno values.
            memcpy(slots + uint64_t(TIER_MAPPED_META_SIZE) * mapno, &m, sizeof(m));
        }
    }
    // V2 checksums sb_total_extent_size bytes, which covers the map slots as well.
    return finish_extent(
        func, params, ex, [sb](tier_extent_v2_t *e) { e->te_checksum = crc_extent_v2(e, sb->sb_total_extent_size); },
        [sb](const tier_extent_v2_t *e, int64_t off) { __print_extent_v2(e, off, sb, stdout); });
}

int32_t ojtr_repair_extent_v1(ojtr_params_t *params)
{
    // Refused before any file is read when no super block is loaded, since the parsers dereference
    // it.
    if (params->sb == nullptr)
        return -22;
    return ojtr_repair_common(params, parse_extent_from_json_v1);
}

int32_t ojtr_repair_extent_v2(ojtr_params_t *params)
{
    if (params->sb == nullptr)
        return -22;
    return ojtr_repair_common(params, parse_extent_from_json_v2);
}
