// Dump handlers, formatters and printers of the V2 format.
#include "tier_format_common.h"

using namespace tier_format;

namespace {

const tier_super_block_v2_t *sb_of(const ojtr_params_t *params)
{
    return static_cast<const tier_super_block_v2_t *>(params->sb);
}

const tier_super_block_v1_t *sb_common(const ojtr_params_t *params)
{
    return static_cast<const tier_super_block_v1_t *>(params->sb);
}

} // namespace

void __printf_super_v2(const tier_super_block_v2_t *sb, FILE *fp)
{
    // The super block is printed through its V1 view because the first 144 bytes of both versions
    // match. The V2 fields follow after a leading comma, and the final brace closes the object.
    print_super_head(reinterpret_cast<const tier_super_block_v1_t *>(sb), fp);
    fprintf(fp,
            ",\"min_alloc_size\":%u,\"total_map_size\":%u,\"map_cnt\":%u,\"size_mapped_meta\":%u,\"hot_size\":%u,"
            "\"total_extent_size\":%u}",
            sb->sb_min_alloc_size, sb->sb_total_map_size, sb->sb_map_cnt, sb->sb_size_mapped_meta, sb->sb_hot_size,
            sb->sb_total_extent_size);
}

void __print_brick_v2(tier_brick_info_v2_t *bi, int64_t offset, FILE *fp)
{
    print_brick(bi, offset, fp);
}

void __print_inode_v2(const tier_inode_v2_t *inode, int64_t offset, FILE *fp)
{
    print_inode(inode, inode->new_data, inode->i_blocks, "new_data", "blocks", offset, fp);
}

void __print_extent_v2(const tier_extent_v2_t *ex, int64_t offset, const tier_super_block_v2_t *sb, FILE *fp)
{
    ojtr_text_buf out(fp);
    // The reservation covers the extent head plus the array key that follows it.
    char *p = put_extent_head(out.reserve(EXTENT_HEAD_MAX + 32), ex, offset, true);
    out.commit(ojtr_put_lit(p, ",\"te_mapped_meta\":["));
    const unsigned char *rec = reinterpret_cast<const unsigned char *>(ex);
    bool first = true;
    // Map entries start right after the sb_extent_size head bytes, 16 bytes apiece. For example,
    // with sb_extent_size 56, entry i=2 sits at byte 88 of the record.
    for (uint32_t i = 0; i < sb->sb_map_cnt; i++) {
        // The offset is computed in 64 bits, so an oversized sb_map_cnt cannot wrap past the
        // 4096-byte check.
        const uint64_t at = uint64_t(sb->sb_extent_size) + uint64_t(TIER_MAPPED_META_SIZE) * i;
        // Never past the record's block, whatever the super block claims.
        if (at + TIER_MAPPED_META_SIZE > OJTR_BLOCK_SIZE)
            break;
        tier_mapped_meta_v2_t m;
        // The entry is copied into a local because its byte offset depends on the super block and
        // need not suit the struct's alignment.
        memcpy(&m, rec + at, sizeof(m));
        const uint32_t orig_len = tier_mapped_meta_orig_len(m);
        // An entry with orig_len 0 prints nothing. `first` then keeps commas only between printed
        // entries.
        if (orig_len == 0)
            continue;
        // The physical offset is the record's own extent number times sb_block_size, plus
        // sb_data_offset, plus begin blocks of 4096. For example, 3 * 1048576 + 1073741824 + 5 *
        // 4096 = 1076908032.
        const uint64_t phy = ex->te_reserved1 * uint64_t(sb->sb_block_size) + sb->sb_data_offset +
                             uint64_t(m.begin) * OJTR_BLOCK_SIZE;
        // Keys about 80 bytes, 7 numbers of at most 20.
        p = out.reserve(256);
        if (!first)
            p = ojtr_put_lit(p, ",");
        first = false;
        p = ojtr_put_lit(p, "{\"offset\":");
        p = ojtr_put_dec(p, m.offset);
        p = ojtr_put_lit(p, ",\"clean\":");
        p = ojtr_put_dec(p, tier_mapped_meta_clean(m));
        p = ojtr_put_lit(p, ",\"orig_len\":");
        p = ojtr_put_dec(p, orig_len);
        p = ojtr_put_lit(p, ",\"begin\":");
        p = ojtr_put_dec(p, m.begin);
        p = ojtr_put_lit(p, ",\"cnt\":");
        p = ojtr_put_dec(p, m.cnt);
        p = ojtr_put_lit(p, ",\"mapno\":");
        // mapno is the slot index, so skipped empty slots still advance it.
        p = ojtr_put_dec(p, i);
        p = ojtr_put_lit(p, ",\"data_phy_offset\":");
        p = ojtr_put_dec(p, phy);
        out.commit(ojtr_put_lit(p, "}"));
    }
    // This closes the mapped-meta array and the extent object.
    out.raw("]}");
}

int32_t __dump_brick_v2(int32_t no, void *meta, const char *delim, ojtr_params_t *params)
{
    // Brick records are numbered from the brick table start computed off the shared super block
    // fields.
    return dump_brick(__func__, no, meta, delim, params, int64_t(tier_layout(sb_common(params)).brick_start));
}

int32_t __dump_inode_v2(int32_t no, void *meta, const char *delim, ojtr_params_t *params)
{
    auto *inode = static_cast<const tier_inode_v2_t *>(meta);
    // The record's V2 checksum is computed here and handed to the common dumper together with the
    // printer.
    return dump_inode<tier_inode_v2_t>(__func__, no, meta, delim, params,
                                       int64_t(tier_layout(sb_common(params)).inode_start), crc_inode_v2(inode),
                                       __print_inode_v2);
}

int32_t __dump_extent_v2(int32_t no, void *meta, const char *delim, ojtr_params_t *params)
{
    const tier_super_block_v2_t *sb = sb_of(params);
    // dump_extent receives sb_total_extent_size as the covered size. The lambda captures sb
    // because __print_extent_v2 needs the map geometry, which the three-argument callback does not
    // carry.
    return dump_extent(__func__, no, meta, delim, params, int64_t(tier_layout(sb_common(params)).extent_start),
                       sb->sb_total_extent_size,
                       [sb](const tier_extent_v2_t *ex, int64_t off, FILE *fp) { __print_extent_v2(ex, off, sb, fp); });
}

int32_t ojtr_dump_super_v2(ojtr_params_t *params)
{
    // -22 is the negated EINVAL. It is used for every argument or geometry refusal in this file.
    if (params->sb == nullptr || params->out_fp == nullptr)
        return -22;
    // The super block is printed only after it passes __check_super_v2.
    int32_t ret = __check_super_v2(params->sb);
    if (ret < 0)
        return ret;
    __printf_super_v2(sb_of(params), params->out_fp);
    return 0;
}

int32_t ojtr_dump_brick_v2(ojtr_params_t *params)
{
    if (params->sb == nullptr)
        return -22;
    tier_table_span_t span;
    // A table whose span is refused is never walked.
    if (table_span(__func__, params, TIER_TABLE_BRICK, &span) != 0)
        return -22;
    return ojtr_dump_common(params, "bi_no", span.start, span.count, __dump_brick_v2);
}

int32_t ojtr_dump_inode_v2(ojtr_params_t *params)
{
    if (params->sb == nullptr)
        return -22;
    tier_table_span_t span;
    if (table_span(__func__, params, TIER_TABLE_INODE, &span) != 0)
        return -22;
    return ojtr_dump_common(params, "no", span.start, span.count, __dump_inode_v2);
}

int32_t ojtr_dump_extent_v2(ojtr_params_t *params)
{
    if (params->sb == nullptr)
        return -22;
    tier_table_span_t span;
    if (table_span(__func__, params, TIER_TABLE_EXTENT, &span) != 0)
        return -22;
    char why[256];
    // The geometry is checked before any record is formatted. It holds sb_total_extent_size to
    // 4096 and the map inside it, so a refused super block dumps nothing.
    if (tier_check_extent_geometry_v2(sb_of(params), why, sizeof(why)) != 0) {
        OJTR_ERROR("super block geometry refused, dev:%s: %s", params->dev_path, why);
        return -22;
    }
    return ojtr_dump_common(params, "te_no", span.start, span.count, __dump_extent_v2);
}
