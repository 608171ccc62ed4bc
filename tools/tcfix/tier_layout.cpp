/*
 * This file provides record checksums, table positions and the geometry checks built on them. Each
 * checksum skips a record's first 4 bytes, where the stored checksum lives, and runs to the
 * record's covered end. tier_layout sums the super block fields without any checks.
 * tier_check_table repeats the same walk with overflow and bounds checks, and
 * tier_check_record_offset relies on it to place a single record block inside a checked table and
 * inside the device. The extent geometry checks bound what a formatter may read within one
 * 4096-byte block.
 */
#include "tier_layout.h"

#include <cassert>
#include <cinttypes>
#include <climits>
#include <cstdio>

#include "ojtr_utils.h"

namespace {

uint32_t crc_from_4(const void *rec, size_t covered)
{
    // covered must exceed 4, or the unsigned length would wrap.
    return ojtr_crc32(static_cast<const unsigned char *>(rec) + 4, covered - 4);
}

} // namespace

uint32_t crc_super_v1(const tier_super_block_v1_t *sb)
{
    assert(sb != nullptr);
    return crc_from_4(sb, sizeof(*sb));
}

uint32_t crc_super_v2(const tier_super_block_v2_t *sb)
{
    assert(sb != nullptr);
    // The V2 checksum covers 164 bytes against V1's 140, so the two differ even when the shared
    // fields are equal.
    return crc_from_4(sb, sizeof(*sb));
}

uint32_t crc_brick_v1(const tier_brick_info_v1_t *bi)
{
    assert(bi != nullptr);
    return crc_from_4(bi, sizeof(*bi));
}

uint32_t crc_brick_v2(const tier_brick_info_v2_t *bi)
{
    assert(bi != nullptr);
    return crc_from_4(bi, sizeof(*bi));
}

uint32_t crc_inode_v1(const tier_inode_v1_t *inode)
{
    assert(inode != nullptr);
    return crc_from_4(inode, sizeof(*inode));
}

uint32_t crc_inode_v2(const tier_inode_v2_t *inode)
{
    assert(inode != nullptr);
    return crc_from_4(inode, sizeof(*inode));
}

// The caller guarantees 4 < ex_size <= 4096 and a whole 4096-byte block behind ex.
uint32_t crc_extent_v1(const tier_extent_v1_t *ex, uint32_t ex_size)
{
    assert(ex != nullptr && ex_size > 4 && ex_size <= OJTR_BLOCK_SIZE);
    // ex_size is the version's covered extent size, which can exceed the 56-byte struct.
    return crc_from_4(ex, ex_size);
}

uint32_t crc_extent_v2(const tier_extent_v2_t *ex, uint32_t ex_size)
{
    assert(ex != nullptr && ex_size > 4 && ex_size <= OJTR_BLOCK_SIZE);
    return crc_from_4(ex, ex_size);
}

tier_layout_t tier_layout(const tier_super_block_v1_t *sb)
{
    tier_layout_t l;
    // For example, an sb_size of 8192 puts the brick table at 12288.
    l.brick_start = OJTR_SUPER_OFFSET + sb->sb_size;
    l.inode_start = l.brick_start + sb->sb_brick_table_size;
    l.extent_start = l.inode_start + sb->sb_inode_table_size;
    return l;
}

int tier_check_table(const tier_super_block_v1_t *sb, tier_table_t table, tier_table_span_t *span,
                     char *why, size_t why_len)
{
    // names has entries only for the three record tables, so TIER_TABLE_SUPER is refused before it
    // can index past them.
    static const char *const names[] = {"brick", "inode", "extent"};
    if (table == TIER_TABLE_SUPER) {
        snprintf(why, why_len, "the super area holds no table of records");
        return -22;
    }
    const char *name = names[table];
    const uint64_t max_off = INT64_MAX;
    // 4096 plus a 32-bit size cannot wrap.
    const uint64_t brick_start = OJTR_SUPER_OFFSET + sb->sb_size;

    if (sb->sb_size < OJTR_BLOCK_SIZE) {
        snprintf(why, why_len, "super area size %" PRIu32 " is smaller than the super block's own block", sb->sb_size);
        return -22;
    }

    // Walk the areas in device order, refusing any sum that wraps or leaves
    // the range of a signed file offset.
    uint64_t start = brick_start;
    uint64_t size = sb->sb_brick_table_size;
    uint32_t count = sb->sb_brick_cnt;
    // The enum order makes this step run for the inode and extent tables, passing over the brick
    // table first.
    if (table >= TIER_TABLE_INODE) {
        // Comparing against max_off - start tests the addition without performing it, so nothing
        // wraps.
        if (sb->sb_brick_table_size > max_off - start) {
            snprintf(why, why_len, "brick table size %" PRIu64 " runs past the end of any device", sb->sb_brick_table_size);
            return -22;
        }
        start += sb->sb_brick_table_size;
        size = sb->sb_inode_table_size;
        count = sb->sb_inode_cnt;
    }
    if (table == TIER_TABLE_EXTENT) {
        if (sb->sb_inode_table_size > max_off - start) {
            snprintf(why, why_len, "inode table size %" PRIu64 " runs past the end of any device", sb->sb_inode_table_size);
            return -22;
        }
        start += sb->sb_inode_table_size;
        size = sb->sb_extent_table_size;
        // The extent table holds one record per data block.
        count = sb->sb_block_cnt;
    }

    // Counts are kept to the int32 range that span.count can hold.
    if (count == 0 || count > static_cast<uint32_t>(INT32_MAX)) {
        snprintf(why, why_len, "%s count %" PRIu32 " out of range [1, %d]", name, count, INT32_MAX);
        return -22;
    }
    if (start % OJTR_BLOCK_SIZE != 0) {
        snprintf(why, why_len, "%s table start %" PRIu64 " is not a multiple of 4096", name, start);
        return -22;
    }
    // With count at most 2^31, need stays below 2^43, so the multiplication cannot overflow.
    const uint64_t need = static_cast<uint64_t>(count) * OJTR_BLOCK_SIZE;
    if (need > max_off - start) {
        snprintf(why, why_len, "%s table at %" PRIu64 " with %" PRIu32 " records runs past the end of any device",
                 name, start, count);
        return -22;
    }
    // For example, 1000 inodes need 4096000 bytes. A 4 MiB table passes and a 2 MiB table is
    // refused.
    if (need > size) {
        snprintf(why, why_len, "%" PRIu32 " %s records need %" PRIu64 " bytes but the %s table size is %" PRIu64
                 ", so the table overlaps the next area", count, name, need, name, size);
        return -22;
    }
    // Both terms are already bounded by INT64_MAX, so the sum cannot wrap.
    if (table == TIER_TABLE_EXTENT && start + need > sb->sb_data_offset) {
        snprintf(why, why_len, "extent table [%" PRIu64 ", %" PRIu64 ") overlaps the data area at %" PRIu64,
                 start, start + need, sb->sb_data_offset);
        return -22;
    }
    span->start = static_cast<int64_t>(start);
    span->count = static_cast<int32_t>(count);
    return 0;
}

int tier_check_record_offset(const tier_super_block_v1_t *sb, tier_table_t table, int64_t offset,
                             uint64_t dev_size, char *why, size_t why_len)
{
    static const char *const names[] = {"brick", "inode", "extent"};
    // Negative offsets are rejected here together with misaligned ones.
    if (offset < 0 || offset % int64_t(OJTR_BLOCK_SIZE) != 0) {
        snprintf(why, why_len, "offset %" PRId64 " is not a multiple of 4096", offset);
        return -22;
    }
    char record[64];
    if (table == TIER_TABLE_SUPER) {
        if (offset != int64_t(OJTR_SUPER_OFFSET)) {
            snprintf(why, why_len, "offset %" PRId64 " is not the super block's offset %" PRIu64, offset,
                     OJTR_SUPER_OFFSET);
            return -22;
        }
        snprintf(record, sizeof(record), "super block");
    } else {
        if (sb == nullptr) {
            snprintf(why, why_len, "no super block to place the table");
            return -22;
        }
        tier_table_span_t span;
        // The table is validated first, so the end computed below cannot overflow.
        if (tier_check_table(sb, table, &span, why, why_len) != 0)
            return -22;
        // tier_check_table guarantees start + count * 4096 fits in int64.
        const int64_t end = span.start + int64_t(span.count) * int64_t(OJTR_BLOCK_SIZE);
        if (offset < span.start || offset >= end) {
            snprintf(why, why_len, "offset %" PRId64 " lies outside the table [%" PRId64 ", %" PRId64 ")", offset,
                     span.start, end);
            return -22;
        }
        // The record number counts blocks from the table start. For example, offset 12288 in a
        // table at 8192 is record 1.
        snprintf(record, sizeof(record), "%s record %" PRId64, names[table],
                 (offset - span.start) / int64_t(OJTR_BLOCK_SIZE));
    }
    // offset is at most INT64_MAX - 4095 here (a multiple of 4096), so the end does not wrap.
    if (uint64_t(offset) + OJTR_BLOCK_SIZE > dev_size) {
        // For example, a block at 4096 on an 8191-byte device ends at 8192 and is refused.
        snprintf(why, why_len, "%s ends at %" PRIu64 ", past the end of the device of %" PRIu64 " bytes", record,
                 uint64_t(offset) + OJTR_BLOCK_SIZE, dev_size);
        return -22;
    }
    return 0;
}

int tier_check_extent_geometry_v1(const tier_super_block_v1_t *sb, char *why, size_t why_len)
{
    // A V1 record must hold at least the 56-byte head and fit one block.
    if (sb->sb_extent_size < TIER_EXTENT_HEAD_SIZE || sb->sb_extent_size > OJTR_BLOCK_SIZE) {
        snprintf(why, why_len, "extent size %" PRIu32 " out of range [56, 4096]", sb->sb_extent_size);
        return -22;
    }
    return 0;
}

int tier_check_extent_geometry_v2(const tier_super_block_v2_t *sb, char *why, size_t why_len)
{
    // The lower bound of 56 stated in the message follows from the next check, since
    // sb_extent_size must be at least 56 and no more than the total.
    if (sb->sb_total_extent_size > OJTR_BLOCK_SIZE) {
        snprintf(why, why_len, "total extent size %" PRIu32 " out of range [56, 4096]", sb->sb_total_extent_size);
        return -22;
    }
    if (sb->sb_extent_size < TIER_EXTENT_HEAD_SIZE || sb->sb_extent_size > sb->sb_total_extent_size) {
        snprintf(why, why_len, "extent size %" PRIu32 " out of range [56, total extent size %" PRIu32 "]",
                 sb->sb_extent_size, sb->sb_total_extent_size);
        return -22;
    }
    // The sum is taken in 64 bits so that a huge sb_map_cnt cannot wrap. The hot area is not
    // counted here; the map alone must fit. For example, 56 + 16*32 = 568 fits in 632.
    const uint64_t map_end = uint64_t(sb->sb_extent_size) + uint64_t(TIER_MAPPED_META_SIZE) * sb->sb_map_cnt;
    if (map_end > sb->sb_total_extent_size) {
        snprintf(why, why_len, "map count %" PRIu32 " too large: %" PRIu32 " + 16 * %" PRIu32
                 " exceeds total extent size %" PRIu32, sb->sb_map_cnt, sb->sb_extent_size, sb->sb_map_cnt,
                 sb->sb_total_extent_size);
        return -22;
    }
    return 0;
}
