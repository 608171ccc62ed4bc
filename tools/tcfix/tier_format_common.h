// Pieces shared by the V1 and V2 formatters. Bricks are the same in both
// versions; inodes differ only in the names of their last two keys; the
// extent head is common and each version prints its own tail.
#pragma once

#include <cinttypes>
#include <cstring>

#include "ojtr_log.h"
#include "ojtr_utils.h"
#include "tier_dump.h"
#include "tier_format.h"
#include "tier_text.h"

namespace tier_format {

// This is the longest brick id text kept. The last byte of bi_brickid is overwritten with the
// terminator before any print or comparison, so an unterminated id on disk is cut to 127
// characters.
constexpr size_t BRICKID_TEXT_MAX = TIER_BRICKID_LEN - 1;

// A use filter of -1 (any negative) passes every record. Otherwise only an exact match passes; for
// example, filter 2 drops records whose use is 0, 1 or 3.
inline bool use_differs(const ojtr_filter_t &f, uint32_t use)
{
    return f.use >= 0 && static_cast<uint32_t>(f.use) != use;
}

// When an owner filter is set, an unused record (use 0) is dropped whatever its parent field
// holds, and a used one is dropped unless its parent equals the filter.
inline bool owner_differs(const ojtr_filter_t &f, uint32_t use, uint32_t parent)
{
    return f.owner >= 0 && (use == 0 || static_cast<uint32_t>(f.owner) != parent);
}

// The output is built in two reserved chunks around the brick id. The fixed fields before it fit
// 256 bytes, and the fields after it fit 128 bytes.
inline void print_brick(tier_brick_info_v1_t *bi, int64_t offset, FILE *fp)
{
    // The brick id is at most 127 characters; the last byte is its end.
    bi->bi_brickid[BRICKID_TEXT_MAX] = '\0';
    ojtr_text_buf out(fp);
    char *p = out.reserve(256);
    p = ojtr_put_lit(p, "{\"bi_checksum\":\"0x");
    p = ojtr_put_hex(p, bi->bi_checksum);
    p = ojtr_put_lit(p, "\",\"bi_magic\":\"0x");
    p = ojtr_put_hex(p, bi->bi_magic);
    p = ojtr_put_lit(p, "\",\"bi_use\":");
    p = ojtr_put_dec(p, bi->bi_use);
    p = ojtr_put_lit(p, ",\"bi_no\":");
    p = ojtr_put_dec(p, bi->bi_no);
    p = ojtr_put_lit(p, ",\"bi_uuid\":\"");
    p = ojtr_put_str(p, ojtr_uuid_utoa(bi->bi_uuid));
    p = ojtr_put_lit(p, "\",\"bi_brickid\":\"");
    // The id is written through text() at its fixed maximum length rather than into the reserved
    // chunk, so it does not count against the 256 bytes. Committing ends that chunk, which is why
    // a new one is reserved next.
    out.commit(p).text(bi->bi_brickid, BRICKID_TEXT_MAX);
    p = out.reserve(128);
    p = ojtr_put_lit(p, "\",\"bi_unlink\":");
    p = ojtr_put_dec(p, bi->bi_unlink);
    p = ojtr_put_lit(p, ",\"bi_reserved\":");
    p = ojtr_put_dec(p, bi->bi_reserved);
    p = ojtr_put_lit(p, ",\"meta_offset\":");
    p = ojtr_put_sdec(p, offset);
    p = ojtr_put_lit(p, "}");
    out.commit(p);
}

// The formatter of a brick record, shared by both versions; func names the
// version's formatter in the log lines.
inline int32_t dump_brick(const char *func, int32_t no, void *meta, const char *delim, ojtr_params_t *params,
                          int64_t table_start)
{
    // The record buffer is modified through this pointer: the id terminator below is written into
    // the caller's block.
    auto *bi = static_cast<tier_brick_info_v1_t *>(meta);
    uint32_t crc = crc_brick_v1(bi);
    // A record is refused when its magic, its stored number or its checksum is wrong. For example,
    // block 5 holding bi_no 6 fails even though its checksum is correct.
    if (bi->bi_magic != TIER_BRICK_MAGIC || bi->bi_no != static_cast<uint32_t>(no) || bi->bi_checksum != crc) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "no:%d, brick no: %u magic: 0x%x, checksum: 0x%x crc32: 0x%x", no,
                 bi->bi_no, bi->bi_magic, bi->bi_checksum, crc);
        // The rejected record is echoed to the log with offset 0 rather than its table offset.
        if (FILE *log = ojtr_get_logger())
            print_brick(bi, 0, log);
        return -14;
    }
    bi->bi_brickid[BRICKID_TEXT_MAX] = '\0';
    const ojtr_filter_t &f = params->filter;
    // error==1 means error objects only, so every valid record is filtered out here (returns 1).
    // The id filter is an exact string match on the brick id.
    if (f.error == 1 || use_differs(f, bi->bi_use) || (f.id != nullptr && strcmp(f.id, bi->bi_brickid) != 0)) {
        ojtr_log(OJTR_LOG_DEBUG, func, __LINE__, "ignore brick %d, bi_use=%d, bi_brickid=%s", no,
                 static_cast<int>(bi->bi_use), bi->bi_brickid);
        return 1;
    }
    // The delimiter is written only when the record is printed, so filtered records leave no stray
    // comma. The dump loop switches the delimiter to ',' after the first printed or error object.
    if (delim[0] != '\0')
        fputs(delim, params->out_fp);
    // Offset example: with table_start 8192 and no 3, the offset is 8192 + 3*4096 = 20480.
    print_brick(bi, table_start + int64_t(no) * int64_t(OJTR_BLOCK_SIZE), params->out_fp);
    return 0;
}

// Inode object; key14/key15 are the names of the version's last two fields.
template <typename Inode>
void print_inode(const Inode *inode, uint64_t last1, uint64_t last2, const char *key14, const char *key15,
                 int64_t offset, FILE *fp)
{
    ojtr_text_buf out(fp);
    // Keys about 200 bytes, four times of at most 63, numbers of at most 20.
    char *p = out.reserve(1024);
    p = ojtr_put_lit(p, "{\"checksum\":\"0x");
    p = ojtr_put_hex(p, inode->i_checksum);
    p = ojtr_put_lit(p, "\",\"magic\":\"0x");
    p = ojtr_put_hex(p, inode->i_magic);
    p = ojtr_put_lit(p, "\",\"atime\":\"");
    p = ojtr_put_time(p, inode->i_atime);
    p = ojtr_put_lit(p, "\",\"ctime\":\"");
    p = ojtr_put_time(p, inode->i_ctime);
    p = ojtr_put_lit(p, "\",\"mtime\":\"");
    p = ojtr_put_time(p, inode->i_mtime);
    p = ojtr_put_lit(p, "\",\"dtime\":\"");
    p = ojtr_put_time(p, inode->i_dtime);
    p = ojtr_put_lit(p, "\",\"uuid\":\"");
    p = ojtr_put_str(p, ojtr_uuid_utoa(inode->i_uuid));
    p = ojtr_put_lit(p, "\",\"size\":");
    p = ojtr_put_dec(p, inode->i_size);
    p = ojtr_put_lit(p, ",\"priority\":");
    p = ojtr_put_dec(p, inode->i_priority);
    p = ojtr_put_lit(p, ",\"no\":");
    p = ojtr_put_dec(p, inode->i_no);
    p = ojtr_put_lit(p, ",\"brick_no\":");
    p = ojtr_put_dec(p, inode->i_brick_no);
    p = ojtr_put_lit(p, ",\"unlink\":");
    p = ojtr_put_dec(p, inode->i_unlink);
    p = ojtr_put_lit(p, ",\"use\":");
    p = ojtr_put_dec(p, inode->i_use);
    p = ojtr_put_lit(p, ",\"");
    p = ojtr_put_str(p, key14);
    p = ojtr_put_lit(p, "\":");
    p = ojtr_put_dec(p, last1);
    p = ojtr_put_lit(p, ",\"");
    p = ojtr_put_str(p, key15);
    p = ojtr_put_lit(p, "\":");
    p = ojtr_put_dec(p, last2);
    p = ojtr_put_lit(p, ",\"meta_offset\":");
    p = ojtr_put_sdec(p, offset);
    p = ojtr_put_lit(p, "}");
    out.commit(p);
}

// The caller passes crc because each version computes it differently. Print is the version's
// printer, used both for output and for the log echo of a rejected record.
template <typename Inode, typename Print>
int32_t dump_inode(const char *func, int32_t no, void *meta, const char *delim, ojtr_params_t *params,
                   int64_t table_start, uint32_t crc, Print print)
{
    auto *inode = static_cast<const Inode *>(meta);
    if (inode->i_magic != TIER_INODE_MAGIC || inode->i_no != static_cast<uint32_t>(no) || inode->i_checksum != crc) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "inode no: %u magic: 0x%x, checksum: 0x%x crc32: 0x%x", inode->i_no,
                 inode->i_magic, inode->i_checksum, crc);
        if (FILE *log = ojtr_get_logger())
            print(inode, 0, log);
        return -14;
    }
    const ojtr_filter_t &f = params->filter;
    // The filters are tried in order and stop at the first mismatch: error-only, use, uuid text,
    // then owner. For inodes, the owner filter is compared with i_brick_no.
    bool out = f.error == 1 || use_differs(f, inode->i_use);
    if (!out && f.id != nullptr)
        out = strcmp(f.id, ojtr_uuid_utoa(inode->i_uuid)) != 0;
    if (!out)
        out = owner_differs(f, inode->i_use, inode->i_brick_no);
    if (out) {
        ojtr_log(OJTR_LOG_DEBUG, func, __LINE__, "ignore inode %d, i_use:%d, i_uuid:%s, i_brick_no:%d", no,
                 int(inode->i_use), ojtr_uuid_utoa(inode->i_uuid), static_cast<int>(inode->i_brick_no));
        return 1;
    }
    if (delim[0] != '\0')
        fputs(delim, params->out_fp);
    print(inode, table_start + int64_t(no) * int64_t(OJTR_BLOCK_SIZE), params->out_fp);
    return 0;
}

// Extent object head, up to and including the "meta_offset" value, at p
// (room for EXTENT_HEAD_MAX bytes); v2 puts a blank between "meta_offset":
// and the number.
constexpr size_t EXTENT_HEAD_MAX = 512;  // keys about 200 bytes, 13 numbers of at most 20

// The v2 flag changes only the blank after "meta_offset":. The record number is printed under
// te_no from te_reserved1, and the low sampling value is printed as exactly 8 hex digits.
inline char *put_extent_head(char *p, const tier_extent_v1_t *ex, int64_t offset, bool v2)
{
    p = ojtr_put_lit(p, "{\"te_checksum\":\"0x");
    p = ojtr_put_hex(p, ex->te_checksum);
    p = ojtr_put_lit(p, "\",\"te_block\":");
    p = ojtr_put_dec(p, ex->te_block);
    p = ojtr_put_lit(p, ",\"te_size\":");
    p = ojtr_put_dec(p, ex->te_size);
    p = ojtr_put_lit(p, ",\"te_inode_no\":");
    p = ojtr_put_dec(p, ex->te_inode_no);
    p = ojtr_put_lit(p, ",\"te_sampling_low\":\"");
    p = ojtr_put_hex_fixed(p, tier_sampling_low(*ex), 8);
    p = ojtr_put_lit(p, "\",\"te_sampling_mid\":");
    p = ojtr_put_dec(p, ex->te_sampling_mid);
    p = ojtr_put_lit(p, ",\"te_sampling_high\":");
    p = ojtr_put_dec(p, ex->te_sampling_high);
    p = ojtr_put_lit(p, ",\"te_use\":");
    p = ojtr_put_dec(p, ex->te_use);
    p = ojtr_put_lit(p, ",\"te_clean\":");
    p = ojtr_put_dec(p, ex->te_clean);
    p = ojtr_put_lit(p, ",\"te_ntime\":");
    p = ojtr_put_dec(p, ex->te_ntime);
    p = ojtr_put_lit(p, ",\"te_hot\":");
    p = ojtr_put_dec(p, ex->te_hot);
    p = ojtr_put_lit(p, ",\"te_no\":");
    p = ojtr_put_dec(p, ex->te_reserved1);
    p = v2 ? ojtr_put_lit(p, ",\"meta_offset\": ") : ojtr_put_lit(p, ",\"meta_offset\":");
    return ojtr_put_sdec(p, offset);
}

// The extent formatter, shared by both versions; covered is the checksum's
// end (validated by the handler to lie within 5..4096).
template <typename Print>
int32_t dump_extent(const char *func, int32_t no, void *meta, const char *delim, ojtr_params_t *params,
                    int64_t table_start, uint32_t covered, Print print)
{
    auto *ex = static_cast<const tier_extent_v1_t *>(meta);
    uint32_t crc = crc_extent_v1(ex, covered);
    // Extents have no magic to check. The position check uses te_reserved1, and the checksum
    // covers only the first covered bytes, so bytes past that end can change without a rejection.
    if (ex->te_reserved1 != static_cast<uint64_t>(no) || ex->te_checksum != crc) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "extent no: %" PRIu64 ", checksum: 0x%x crc32: 0x%x",
                 ex->te_reserved1, ex->te_checksum, crc);
        if (FILE *log = ojtr_get_logger())
            print(ex, 0, log);
        return -14;
    }
    const ojtr_filter_t &f = params->filter;
    // For extents, the owner filter is compared with te_inode_no.
    if (f.error == 1 || use_differs(f, ex->te_use) || owner_differs(f, ex->te_use, ex->te_inode_no)) {
        ojtr_log(OJTR_LOG_DEBUG, func, __LINE__, "ignore extent %d, te_use:%d, te_brick_no:%d", no, int(ex->te_use),
                 static_cast<int>(ex->te_inode_no));
        return 1;
    }
    if (delim[0] != '\0')
        fputs(delim, params->out_fp);
    print(ex, table_start + int64_t(no) * int64_t(OJTR_BLOCK_SIZE), params->out_fp);
    return 0;
}

// The super block fields common to both versions, without the closing brace.
inline void print_super_head(const tier_super_block_v1_t *sb, FILE *fp)
{
    // The 64-byte buffer holds the formatted ctime, which is printed in parentheses after the raw
    // hex value.
    char ct[64];
    ojtr_time_format(sb->sb_ctime, ct, sizeof(ct));
    fprintf(fp,
            "{\"checksum\":\"0x%x\",\"magic\":\"0x%x\",\"brick_table_size\":%" PRIu64 ",\"inode_table_size\":%" PRIu64
            ",\"extent_table_size\":%" PRIu64 ",\"data_offset\":%" PRIu64 ",\"ctime\":\"0x%" PRIx64
            "(%s)\",\"uuid\":\"%s\",\"ssd_uuid\":\"",
            sb->sb_checksum, sb->sb_magic, sb->sb_brick_table_size, sb->sb_inode_table_size,
            sb->sb_extent_table_size, sb->sb_data_offset, sb->sb_ctime, ct, ojtr_uuid_utoa(sb->sb_uuid));
    // The SSD uuid is written by length, bounded by TIER_SSD_UUID_LEN rather than by a terminator.
    ojtr_json_write_text(fp, sb->sb_ssd_uuid, TIER_SSD_UUID_LEN);
    fprintf(fp,
            "\",\"version\":\"0x%x\",\"super block size\":%u,\"brick_cnt\":%u,\"inode_cnt\":%u,\"block_size\":%u,"
            "\"block_cnt\":%u,\"extent_size\":%u,\"sb_reserved\":%u",
            sb->sb_version, sb->sb_size, sb->sb_brick_cnt, sb->sb_inode_cnt, sb->sb_block_size, sb->sb_block_cnt,
            sb->sb_extent_size, sb->sb_reserved);
}

// Table start and count for a table handler, or -22 with an ERROR line
// (under the handler's name) when the super block's layout cannot be walked.
inline int32_t table_span(const char *func, const ojtr_params_t *params, tier_table_t table, tier_table_span_t *span)
{
    char why[256];
    // tier_check_table writes its reason into why. That reason is logged under the caller's
    // function name, and the result is -22.
    if (tier_check_table(static_cast<const tier_super_block_v1_t *>(params->sb), table, span, why, sizeof(why)) != 0) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "super block geometry refused, dev:%s: %s", params->dev_path, why);
        return -22;
    }
    return 0;
}

} // namespace tier_format
