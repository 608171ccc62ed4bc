// Pieces of the super block repair shared by V1 and V2.
#include "tier_repair_super.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "ojtr_log.h"

namespace tier_super {

namespace {

constexpr uint32_t SB_AREA_SIZE = 1048576;
// Limits of the layout rules below. sb_size must equal SB_AREA_SIZE, and the counts and block size
// must fall within these inclusive bounds.
constexpr uint32_t MAX_BRICKS = 300;
constexpr uint32_t MAX_INODES = 100000;
constexpr uint32_t MIN_BLOCK_SIZE = 262144;
constexpr uint32_t MAX_BLOCK_SIZE = 4194304;
// The exact length that check_rules_9_10 requires of the SSD uuid text.
constexpr int SSD_UUID_TEXT_LEN = 38;
constexpr size_t CTIME_TEXT_MAX = 18;
constexpr size_t VERSION_TEXT_MAX = 31;
constexpr uint64_t DATA_GAP = 2 * OJTR_MIB;

// Rounds x up to the next multiple of OJTR_MIB, and a multiple stays as it is. With M for
// OJTR_MIB, M maps to M and M + 1 maps to 2M.
uint64_t round_up_mib(uint64_t x)
{
    return (x + OJTR_MIB - 1) / OJTR_MIB * OJTR_MIB;
}

} // namespace

uint64_t read_hex_text(const char *text, size_t limit, char *buf, int *err)
{
    // The whole buffer is zeroed first, and the limits used here (18 and 31) are below
    // HEX_TEXT_BUF. This leaves buf terminated after the copied text, so strtoull stops there even
    // when text is longer.
    memset(buf, 0, HEX_TEXT_BUF);
    memcpy(buf, text, strnlen(text, limit));
    // errno is cleared so that only this conversion's error reaches *err.
    errno = 0;
    uint64_t v = strtoull(buf, nullptr, 16);
    *err = errno;
    return v;
}

int32_t read_keys_head(ojtr_field_reader &rd, tier_super_block_v1_t *sb, int32_t cmd, int *ver_err,
                       char *ver_text)
{
    if (rd.u64("brick_table_size", &sb->sb_brick_table_size) != 0 ||
        rd.u64("inode_table_size", &sb->sb_inode_table_size) != 0 ||
        rd.u64("extent_table_size", &sb->sb_extent_table_size) != 0 ||
        rd.u64("data_offset", &sb->sb_data_offset) != 0)
        return -22;

    const char *text = nullptr;
    if (rd.string("ctime", &text) != 0)
        return -22;
    char ctime_text[HEX_TEXT_BUF];
    int err = 0;
    // A ctime conversion error stops the parse here, while the version error is only handed back
    // through ver_err.
    sb->sb_ctime = read_hex_text(text, CTIME_TEXT_MAX, ctime_text, &err);
    if (err != 0) {
        ojtr_log(OJTR_LOG_ERROR, rd.parser(), __LINE__, "ctime %s is invalid:%s. cmd:%d", ctime_text, strerror(err),
                 cmd);
        return -22;
    }
    ojtr_log(OJTR_LOG_DEBUG, rd.parser(), __LINE__, "%s: %s", "ctime", ctime_text);

    if (rd.uuid("uuid", sb->sb_uuid) != 0 || rd.text("ssd_uuid", sb->sb_ssd_uuid, TIER_SSD_UUID_LEN - 1) != 0)
        return -22;

    if (rd.string("version", &text) != 0)
        return -22;
    sb->sb_version = static_cast<uint32_t>(read_hex_text(text, VERSION_TEXT_MAX, ver_text, ver_err));
    ojtr_log(OJTR_LOG_DEBUG, rd.parser(), __LINE__, "%s: %s", "version", ver_text);
    return 0;
}

int32_t read_keys_tail(ojtr_field_reader &rd, tier_super_block_v1_t *sb)
{
    if (rd.u32("super block size", &sb->sb_size) != 0 || rd.u32("brick_cnt", &sb->sb_brick_cnt) != 0 ||
        rd.u32("inode_cnt", &sb->sb_inode_cnt) != 0 || rd.u32("block_size", &sb->sb_block_size) != 0 ||
        rd.u32("block_cnt", &sb->sb_block_cnt) != 0 || rd.u32("extent_size", &sb->sb_extent_size) != 0)
        return -22;
    return 0;
}

int32_t check_rules_1_to_4(const char *func, const tier_super_block_v1_t *sb)
{
    if (sb->sb_size != SB_AREA_SIZE) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "sb size is invalid. expect:%u, real:%u", SB_AREA_SIZE, sb->sb_size);
        return -22;
    }
    // Rule 2: brick_cnt 3 requires a brick table of exactly 3 * OJTR_BLOCK_SIZE bytes.
    if (sb->sb_brick_cnt < 1 || sb->sb_brick_cnt > MAX_BRICKS ||
        sb->sb_brick_table_size != uint64_t(sb->sb_brick_cnt) * OJTR_BLOCK_SIZE) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__,
                 "brick params is invalid. brick_cnt:%u, brick_table_size:%" PRIu64 ", expect brick_cnt:[%u-%u]",
                 sb->sb_brick_cnt, sb->sb_brick_table_size, 1u, MAX_BRICKS);
        return -22;
    }
    // Rules 1 and 2 hold, so the inode table's offset S is small.
    const uint64_t s = OJTR_SUPER_OFFSET + sb->sb_size + sb->sb_brick_table_size;
    // Rule 3: the inode table is padded so that it ends on an OJTR_MIB boundary. Its size must
    // equal that rounded end minus its start s.
    if (sb->sb_inode_cnt < 1 || sb->sb_inode_cnt > MAX_INODES ||
        sb->sb_inode_table_size != round_up_mib(s + uint64_t(sb->sb_inode_cnt) * OJTR_BLOCK_SIZE) - s) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__,
                 "inode params is invalid. inode_cnt:%u, itable_size:%u, expect inode_cnt:[%u-%u]", sb->sb_inode_cnt,
                 static_cast<uint32_t>(sb->sb_inode_table_size), 1u, MAX_INODES);
        return -22;
    }
    // Rule 4: the block size must lie in [MIN_BLOCK_SIZE, MAX_BLOCK_SIZE] and be a whole number of
    // OJTR_BLOCK_SIZE blocks.
    if (sb->sb_block_size < MIN_BLOCK_SIZE || sb->sb_block_size > MAX_BLOCK_SIZE ||
        sb->sb_block_size % OJTR_BLOCK_SIZE != 0) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__,
                 "block size(%u) is invalid. expect block_size:[%u-%u] and must 4k aligned", sb->sb_block_size,
                 MIN_BLOCK_SIZE, MAX_BLOCK_SIZE);
        return -22;
    }
    return 0;
}

int32_t check_rule_6(const char *func, const tier_super_block_v1_t *sb)
{
    // There is one extent table record per data block, so block_cnt 10 requires 10 *
    // OJTR_BLOCK_SIZE bytes. The product is taken in 64 bits.
    if (sb->sb_extent_table_size != uint64_t(sb->sb_block_cnt) * OJTR_BLOCK_SIZE) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "extent table size(%" PRIu64 ") is invalid. block_cnt:%u",
                 sb->sb_extent_table_size, sb->sb_block_cnt);
        return -22;
    }
    return 0;
}

uint64_t expected_data_offset(const tier_super_block_v1_t *sb)
{
    // The areas are laid end to end from OJTR_SUPER_OFFSET and followed by DATA_GAP. The data area
    // starts at the next OJTR_MIB boundary after that.
    return round_up_mib(OJTR_SUPER_OFFSET + sb->sb_size + sb->sb_brick_table_size + sb->sb_inode_table_size +
                        sb->sb_extent_table_size + DATA_GAP);
}

int32_t check_rules_9_10(const char *func, const tier_super_block_v1_t *sb)
{
    // Rules 1 to 6 bound every term, so the sum cannot wrap.
    const uint64_t expect = expected_data_offset(sb);
    if (sb->sb_data_offset != expect) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "data offset(%" PRIu64 ") is invalid. expect:%" PRIu64,
                 sb->sb_data_offset, expect);
        return -22;
    }
    // strnlen counts at most TIER_SSD_UUID_LEN bytes, so a field with no terminator is never read
    // past its end.
    const int len = static_cast<int>(strnlen(sb->sb_ssd_uuid, TIER_SSD_UUID_LEN));
    if (len != SSD_UUID_TEXT_LEN) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "ssd uuid(%s) length(%d) is invalid. expect:%d", sb->sb_ssd_uuid, len,
                 SSD_UUID_TEXT_LEN);
        return -22;
    }
    return 0;
}

} // namespace tier_super
