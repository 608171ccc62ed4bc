// Dump handlers, formatters and printers of the V1 format.
#include "tier_format_common.h"

using namespace tier_format;

namespace {

// The formatters reach this only through table handlers that already refused a null sb.
const tier_super_block_v1_t *sb_of(const ojtr_params_t *params)
{
    return static_cast<const tier_super_block_v1_t *>(params->sb);
}

} // namespace

// V1 adds no fields to the common head, so this only closes the object.
void __print_super_v1(const tier_super_block_v1_t *sb, FILE *fp)
{
    print_super_head(sb, fp);
    fputc('}', fp);
}

void __print_brick_v1(tier_brick_info_v1_t *bi, int64_t offset, FILE *fp)
{
    print_brick(bi, offset, fp);
}

void __print_inode_v1(const tier_inode_v1_t *inode, int64_t offset, FILE *fp)
{
    // V1 prints its last two inode fields under the names reserved1 and reserved2.
    print_inode(inode, inode->i_reserved1, inode->i_reserved2, "reserved1", "reserved2", offset, fp);
}

namespace {

// Each 8-byte word becomes "0x", 16 hex digits and a blank, which is 19 reserved bytes. The word
// count is (end − TIER_EXTENT_HEAD_SIZE)/8, where extent_size 10000 is clamped to 4096. A tail
// shorter than 8 bytes is dropped, and extent_size at or below the head gives no words.
void bitmap_text(const tier_extent_v1_t *ex, uint32_t extent_size, ojtr_text_buf &out)
{
    // Never past the record's block, whatever the super block claims.
    const uint32_t end = extent_size < OJTR_BLOCK_SIZE ? extent_size : uint32_t(OJTR_BLOCK_SIZE);
    const uint32_t words = end > TIER_EXTENT_HEAD_SIZE ? (end - TIER_EXTENT_HEAD_SIZE) / 8 : 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ex) + TIER_EXTENT_HEAD_SIZE;
    for (uint32_t i = 0; i < words; i++) {
        uint64_t w;
        // memcpy reads each word without assuming 8-byte alignment inside the block.
        memcpy(&w, p + 8 * i, sizeof(w));
        char *q = out.reserve(19);
        q = ojtr_put_lit(q, "0x");
        q = ojtr_put_hex_fixed(q, w, 16);
        q = ojtr_put_lit(q, " ");
        out.commit(q);
    }
}

} // namespace

void print_bitmap_v1(const tier_extent_v1_t *ex, uint32_t extent_size, FILE *fp)
{
    ojtr_text_buf out(fp);
    bitmap_text(ex, extent_size, out);
}

void __print_extent_v1(const tier_extent_v1_t *ex, int64_t offset, const tier_super_block_v1_t *sb, FILE *fp)
{
    ojtr_text_buf out(fp);
    // The extra 16 bytes leave room for the 14-byte ",\"te_bitmap\":\"" key after the head.
    char *p = put_extent_head(out.reserve(EXTENT_HEAD_MAX + 16), ex, offset, false);
    out.commit(ojtr_put_lit(p, ",\"te_bitmap\":\""));
    bitmap_text(ex, sb->sb_extent_size, out);
    // The blank after the last word stays inside the bitmap string.
    out.raw("\"}");
}

int32_t __dump_brick_v1(int32_t no, void *meta, const char *delim, ojtr_params_t *params)
{
    return dump_brick(__func__, no, meta, delim, params, int64_t(tier_layout(sb_of(params)).brick_start));
}

int32_t __dump_inode_v1(int32_t no, void *meta, const char *delim, ojtr_params_t *params)
{
    auto *inode = static_cast<const tier_inode_v1_t *>(meta);
    // The checksum is computed here because it is version-specific. dump_inode compares it with
    // i_checksum.
    return dump_inode<tier_inode_v1_t>(__func__, no, meta, delim, params,
                                       int64_t(tier_layout(sb_of(params)).inode_start), crc_inode_v1(inode),
                                       __print_inode_v1);
}

int32_t __dump_extent_v1(int32_t no, void *meta, const char *delim, ojtr_params_t *params)
{
    const tier_super_block_v1_t *sb = sb_of(params);
    // The lambda captures sb so the printer fits Print's three-argument call. sb_extent_size
    // serves as both the checksum end and the bitmap bound.
    return dump_extent(__func__, no, meta, delim, params, int64_t(tier_layout(sb).extent_start), sb->sb_extent_size,
                       [sb](const tier_extent_v1_t *ex, int64_t off, FILE *fp) { __print_extent_v1(ex, off, sb, fp); });
}

int32_t ojtr_dump_super_v1(ojtr_params_t *params)
{
    // This handler needs an output stream as well as a super block. It re-checks identity itself
    // and prints a single object with no array framing.
    if (params->sb == nullptr || params->out_fp == nullptr)
        return -22;
    int32_t ret = __check_super_v1(params->sb);
    if (ret < 0)
        return ret;
    __print_super_v1(sb_of(params), params->out_fp);
    return 0;
}

int32_t ojtr_dump_brick_v1(ojtr_params_t *params)
{
    if (params->sb == nullptr)
        return -22;
    tier_table_span_t span;
    // A layout that cannot be walked is refused here with -22, before any device read.
    if (table_span(__func__, params, TIER_TABLE_BRICK, &span) != 0)
        return -22;
    return ojtr_dump_common(params, "bi_no", span.start, span.count, __dump_brick_v1);
}

int32_t ojtr_dump_inode_v1(ojtr_params_t *params)
{
    if (params->sb == nullptr)
        return -22;
    tier_table_span_t span;
    if (table_span(__func__, params, TIER_TABLE_INODE, &span) != 0)
        return -22;
    return ojtr_dump_common(params, "no", span.start, span.count, __dump_inode_v1);
}

int32_t ojtr_dump_extent_v1(ojtr_params_t *params)
{
    if (params->sb == nullptr)
        return -22;
    tier_table_span_t span;
    if (table_span(__func__, params, TIER_TABLE_EXTENT, &span) != 0)
        return -22;
    char why[256];
    // Extent tables get an extra geometry check before the walk, because the formatter uses
    // sb_extent_size as the checksum end and the bitmap length.
    if (tier_check_extent_geometry_v1(sb_of(params), why, sizeof(why)) != 0) {
        OJTR_ERROR("super block geometry refused, dev:%s: %s", params->dev_path, why);
        return -22;
    }
    return ojtr_dump_common(params, "te_no", span.start, span.count, __dump_extent_v1);
}
