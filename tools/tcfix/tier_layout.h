// On-disk records of the tier-cache device, V1 and V2, and the device layout.
// This header is the one place that knows these formats: every field's size
// and offset is pinned by a static_assert, so a change of a type or of the
// packing cannot go unnoticed. All multi-byte fields are little-endian except
// te_sampling_low, which the device stores big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t OJTR_BLOCK_SIZE = 4096;       // one record per 4096-byte block
constexpr uint64_t OJTR_SUPER_OFFSET = 4096;     // super block, after an untouched first block
constexpr uint64_t OJTR_MIB = 1024 * 1024;

constexpr uint32_t TIER_SB_MAGIC = 0xcacbcccd;
constexpr uint32_t TIER_SB_VERSION_V1 = 0x00010000;
constexpr uint32_t TIER_SB_VERSION_V2 = 0x00020000;
constexpr uint32_t TIER_BRICK_MAGIC = 0x42524b49;  // "IKRB"
constexpr uint32_t TIER_INODE_MAGIC = 0x494e4f44;  // "DONI"

constexpr uint32_t TIER_EXTENT_HEAD_SIZE = 56;
constexpr uint32_t TIER_MAPPED_META_SIZE = 16;
constexpr uint32_t TIER_BRICKID_LEN = 128;
constexpr uint32_t TIER_SSD_UUID_LEN = 48;

#pragma pack(push, 1)

struct tier_super_block_v1_t {
    uint32_t sb_checksum;
    uint32_t sb_magic;
    uint64_t sb_brick_table_size;
    uint64_t sb_inode_table_size;
    uint64_t sb_extent_table_size;
    uint64_t sb_data_offset;
    uint64_t sb_ctime;
    unsigned char sb_uuid[16];
    char sb_ssd_uuid[TIER_SSD_UUID_LEN];
    uint32_t sb_version;
    uint32_t sb_size;
    uint32_t sb_brick_cnt;
    uint32_t sb_inode_cnt;
    uint32_t sb_block_size;
    uint32_t sb_block_cnt;
    uint32_t sb_extent_size;
    uint32_t sb_reserved;
};

struct tier_super_block_v2_t {
    uint32_t sb_checksum;
    uint32_t sb_magic;
    uint64_t sb_brick_table_size;
    uint64_t sb_inode_table_size;
    uint64_t sb_extent_table_size;
    uint64_t sb_data_offset;
    uint64_t sb_ctime;
    unsigned char sb_uuid[16];
    char sb_ssd_uuid[TIER_SSD_UUID_LEN];
    uint32_t sb_version;
    uint32_t sb_size;
    uint32_t sb_brick_cnt;
    uint32_t sb_inode_cnt;
    uint32_t sb_block_size;
    uint32_t sb_block_cnt;
    uint32_t sb_extent_size;
    uint32_t sb_reserved;
    uint32_t sb_min_alloc_size;
    uint32_t sb_total_map_size;
    uint32_t sb_map_cnt;
    uint32_t sb_size_mapped_meta;
    uint32_t sb_hot_size;
    uint32_t sb_total_extent_size;
};

struct tier_brick_info_v1_t {
    uint32_t bi_checksum;
    uint32_t bi_magic;
    uint32_t bi_use;
    uint32_t bi_no;
    unsigned char bi_uuid[16];
    char bi_brickid[TIER_BRICKID_LEN];
    uint32_t bi_unlink;
    uint32_t bi_reserved;
};
using tier_brick_info_v2_t = tier_brick_info_v1_t;

struct tier_inode_v1_t {
    uint32_t i_checksum;
    uint32_t i_magic;
    uint64_t i_atime;
    uint64_t i_ctime;
    uint64_t i_mtime;
    uint64_t i_dtime;
    unsigned char i_uuid[16];
    uint64_t i_size;
    uint32_t i_priority;
    uint32_t i_no;
    uint32_t i_brick_no;
    uint16_t i_unlink;
    uint16_t i_use;
    uint64_t i_reserved1;
    uint64_t i_reserved2;
};

struct tier_inode_v2_t {
    uint32_t i_checksum;
    uint32_t i_magic;
    uint64_t i_atime;
    uint64_t i_ctime;
    uint64_t i_mtime;
    uint64_t i_dtime;
    unsigned char i_uuid[16];
    uint64_t i_size;
    uint32_t i_priority;
    uint32_t i_no;
    uint32_t i_brick_no;
    uint16_t i_unlink;
    uint16_t i_use;
    uint64_t new_data;
    uint64_t i_blocks;
};

// The 56-byte head shared by both versions; what follows it is version specific
// and sized by the super block, so it is reached through the helpers below.
struct tier_extent_v1_t {
    uint32_t te_checksum;
    uint32_t te_block;
    uint64_t te_size;
    uint32_t te_inode_no;
    uint32_t te_sampling_low;   // big-endian on disk
    uint32_t te_sampling_mid;
    uint32_t te_sampling_high;
    uint16_t te_use;
    uint16_t te_clean;
    uint32_t te_ntime;
    uint64_t te_hot;
    uint64_t te_reserved1;      // own number in the extent table
};
using tier_extent_v2_t = tier_extent_v1_t;

struct tier_mapped_meta_v2_t {
    uint64_t offset;
    uint32_t clean_len;         // bit 0: clean; bits 1-31: orig_len
    uint16_t begin;
    uint16_t cnt;
};

#pragma pack(pop)

#define TIER_FIELD_AT(type, field, off, size)                          \
    static_assert(offsetof(type, field) == (off), #type "." #field);   \
    static_assert(sizeof(type::field) == (size), #type "." #field " size")

TIER_FIELD_AT(tier_super_block_v1_t, sb_checksum, 0, 4);
TIER_FIELD_AT(tier_super_block_v1_t, sb_magic, 4, 4);
TIER_FIELD_AT(tier_super_block_v1_t, sb_brick_table_size, 8, 8);
TIER_FIELD_AT(tier_super_block_v1_t, sb_inode_table_size, 16, 8);
TIER_FIELD_AT(tier_super_block_v1_t, sb_extent_table_size, 24, 8);
TIER_FIELD_AT(tier_super_block_v1_t, sb_data_offset, 32, 8);
TIER_FIELD_AT(tier_super_block_v1_t, sb_ctime, 40, 8);
TIER_FIELD_AT(tier_super_block_v1_t, sb_uuid, 48, 16);
TIER_FIELD_AT(tier_super_block_v1_t, sb_ssd_uuid, 64, 48);
TIER_FIELD_AT(tier_super_block_v1_t, sb_version, 112, 4);
TIER_FIELD_AT(tier_super_block_v1_t, sb_size, 116, 4);
TIER_FIELD_AT(tier_super_block_v1_t, sb_brick_cnt, 120, 4);
TIER_FIELD_AT(tier_super_block_v1_t, sb_inode_cnt, 124, 4);
TIER_FIELD_AT(tier_super_block_v1_t, sb_block_size, 128, 4);
TIER_FIELD_AT(tier_super_block_v1_t, sb_block_cnt, 132, 4);
TIER_FIELD_AT(tier_super_block_v1_t, sb_extent_size, 136, 4);
TIER_FIELD_AT(tier_super_block_v1_t, sb_reserved, 140, 4);
static_assert(sizeof(tier_super_block_v1_t) == 144);

TIER_FIELD_AT(tier_super_block_v2_t, sb_checksum, 0, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_magic, 4, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_brick_table_size, 8, 8);
TIER_FIELD_AT(tier_super_block_v2_t, sb_inode_table_size, 16, 8);
TIER_FIELD_AT(tier_super_block_v2_t, sb_extent_table_size, 24, 8);
TIER_FIELD_AT(tier_super_block_v2_t, sb_data_offset, 32, 8);
TIER_FIELD_AT(tier_super_block_v2_t, sb_ctime, 40, 8);
TIER_FIELD_AT(tier_super_block_v2_t, sb_uuid, 48, 16);
TIER_FIELD_AT(tier_super_block_v2_t, sb_ssd_uuid, 64, 48);
TIER_FIELD_AT(tier_super_block_v2_t, sb_version, 112, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_size, 116, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_brick_cnt, 120, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_inode_cnt, 124, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_block_size, 128, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_block_cnt, 132, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_extent_size, 136, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_reserved, 140, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_min_alloc_size, 144, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_total_map_size, 148, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_map_cnt, 152, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_size_mapped_meta, 156, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_hot_size, 160, 4);
TIER_FIELD_AT(tier_super_block_v2_t, sb_total_extent_size, 164, 4);
static_assert(sizeof(tier_super_block_v2_t) == 168);

TIER_FIELD_AT(tier_brick_info_v1_t, bi_checksum, 0, 4);
TIER_FIELD_AT(tier_brick_info_v1_t, bi_magic, 4, 4);
TIER_FIELD_AT(tier_brick_info_v1_t, bi_use, 8, 4);
TIER_FIELD_AT(tier_brick_info_v1_t, bi_no, 12, 4);
TIER_FIELD_AT(tier_brick_info_v1_t, bi_uuid, 16, 16);
TIER_FIELD_AT(tier_brick_info_v1_t, bi_brickid, 32, 128);
TIER_FIELD_AT(tier_brick_info_v1_t, bi_unlink, 160, 4);
TIER_FIELD_AT(tier_brick_info_v1_t, bi_reserved, 164, 4);
static_assert(sizeof(tier_brick_info_v1_t) == 168);

TIER_FIELD_AT(tier_inode_v1_t, i_checksum, 0, 4);
TIER_FIELD_AT(tier_inode_v1_t, i_magic, 4, 4);
TIER_FIELD_AT(tier_inode_v1_t, i_atime, 8, 8);
TIER_FIELD_AT(tier_inode_v1_t, i_ctime, 16, 8);
TIER_FIELD_AT(tier_inode_v1_t, i_mtime, 24, 8);
TIER_FIELD_AT(tier_inode_v1_t, i_dtime, 32, 8);
TIER_FIELD_AT(tier_inode_v1_t, i_uuid, 40, 16);
TIER_FIELD_AT(tier_inode_v1_t, i_size, 56, 8);
TIER_FIELD_AT(tier_inode_v1_t, i_priority, 64, 4);
TIER_FIELD_AT(tier_inode_v1_t, i_no, 68, 4);
TIER_FIELD_AT(tier_inode_v1_t, i_brick_no, 72, 4);
TIER_FIELD_AT(tier_inode_v1_t, i_unlink, 76, 2);
TIER_FIELD_AT(tier_inode_v1_t, i_use, 78, 2);
TIER_FIELD_AT(tier_inode_v1_t, i_reserved1, 80, 8);
TIER_FIELD_AT(tier_inode_v1_t, i_reserved2, 88, 8);
static_assert(sizeof(tier_inode_v1_t) == 96);

TIER_FIELD_AT(tier_inode_v2_t, i_checksum, 0, 4);
TIER_FIELD_AT(tier_inode_v2_t, i_magic, 4, 4);
TIER_FIELD_AT(tier_inode_v2_t, i_atime, 8, 8);
TIER_FIELD_AT(tier_inode_v2_t, i_ctime, 16, 8);
TIER_FIELD_AT(tier_inode_v2_t, i_mtime, 24, 8);
TIER_FIELD_AT(tier_inode_v2_t, i_dtime, 32, 8);
TIER_FIELD_AT(tier_inode_v2_t, i_uuid, 40, 16);
TIER_FIELD_AT(tier_inode_v2_t, i_size, 56, 8);
TIER_FIELD_AT(tier_inode_v2_t, i_priority, 64, 4);
TIER_FIELD_AT(tier_inode_v2_t, i_no, 68, 4);
TIER_FIELD_AT(tier_inode_v2_t, i_brick_no, 72, 4);
TIER_FIELD_AT(tier_inode_v2_t, i_unlink, 76, 2);
TIER_FIELD_AT(tier_inode_v2_t, i_use, 78, 2);
TIER_FIELD_AT(tier_inode_v2_t, new_data, 80, 8);
TIER_FIELD_AT(tier_inode_v2_t, i_blocks, 88, 8);
static_assert(sizeof(tier_inode_v2_t) == 96);

TIER_FIELD_AT(tier_extent_v1_t, te_checksum, 0, 4);
TIER_FIELD_AT(tier_extent_v1_t, te_block, 4, 4);
TIER_FIELD_AT(tier_extent_v1_t, te_size, 8, 8);
TIER_FIELD_AT(tier_extent_v1_t, te_inode_no, 16, 4);
TIER_FIELD_AT(tier_extent_v1_t, te_sampling_low, 20, 4);
TIER_FIELD_AT(tier_extent_v1_t, te_sampling_mid, 24, 4);
TIER_FIELD_AT(tier_extent_v1_t, te_sampling_high, 28, 4);
TIER_FIELD_AT(tier_extent_v1_t, te_use, 32, 2);
TIER_FIELD_AT(tier_extent_v1_t, te_clean, 34, 2);
TIER_FIELD_AT(tier_extent_v1_t, te_ntime, 36, 4);
TIER_FIELD_AT(tier_extent_v1_t, te_hot, 40, 8);
TIER_FIELD_AT(tier_extent_v1_t, te_reserved1, 48, 8);
static_assert(sizeof(tier_extent_v1_t) == TIER_EXTENT_HEAD_SIZE);

TIER_FIELD_AT(tier_mapped_meta_v2_t, offset, 0, 8);
TIER_FIELD_AT(tier_mapped_meta_v2_t, clean_len, 8, 4);
TIER_FIELD_AT(tier_mapped_meta_v2_t, begin, 12, 2);
TIER_FIELD_AT(tier_mapped_meta_v2_t, cnt, 14, 2);
static_assert(sizeof(tier_mapped_meta_v2_t) == TIER_MAPPED_META_SIZE);

#undef TIER_FIELD_AT

// The tool runs on little-endian x86-64 only; the records are read in place.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are read in host order");

inline uint32_t tier_mapped_meta_clean(const tier_mapped_meta_v2_t &m) { return m.clean_len & 1u; }
inline uint32_t tier_mapped_meta_orig_len(const tier_mapped_meta_v2_t &m) { return m.clean_len >> 1; }

// te_sampling_low as the number its four big-endian bytes spell.
inline uint32_t tier_sampling_low(const tier_extent_v1_t &ex) { return __builtin_bswap32(ex.te_sampling_low); }

// Checksums over each record's covered bytes (from byte 4 to its covered end).
uint32_t crc_super_v1(const tier_super_block_v1_t *sb);
uint32_t crc_super_v2(const tier_super_block_v2_t *sb);
uint32_t crc_brick_v1(const tier_brick_info_v1_t *bi);
uint32_t crc_brick_v2(const tier_brick_info_v2_t *bi);
uint32_t crc_inode_v1(const tier_inode_v1_t *inode);
uint32_t crc_inode_v2(const tier_inode_v2_t *inode);
uint32_t crc_extent_v1(const tier_extent_v1_t *ex, uint32_t ex_size);
uint32_t crc_extent_v2(const tier_extent_v2_t *ex, uint32_t ex_size);

// Where the tables lie, computed from the super block fields in 64-bit
// unsigned arithmetic. Wrap-around is caught by tier_check_table().
struct tier_layout_t {
    uint64_t brick_start;   // B = 4096 + sb_size
    uint64_t inode_start;   // I = B + sb_brick_table_size
    uint64_t extent_start;  // E = I + sb_inode_table_size
};

enum tier_table_t { TIER_TABLE_BRICK, TIER_TABLE_INODE, TIER_TABLE_EXTENT, TIER_TABLE_SUPER };

// The fields shared by both super block versions are at the same offsets, so
// the layout reads the V1 view of either.
tier_layout_t tier_layout(const tier_super_block_v1_t *sb);

// A table that a dump may walk: start offset and record count.
struct tier_table_span_t {
    int64_t start;
    int32_t count;
};

// Checks that a table described by a (checksum-valid) super block can be
// walked without reading outside it: count 1..INT32_MAX, start aligned to
// 4096, no wrap-around, the records fit in the table's stated size so they do
// not spill into the next area. Fills span and returns 0, or writes a
// description of the fault into why (at least 160 bytes) and returns -22.
int tier_check_table(const tier_super_block_v1_t *sb, tier_table_t table, tier_table_span_t *span,
                     char *why, size_t why_len);

// Where a repair may write a rebuilt record: the super block's own block
// (device byte 4096), or one record block inside the table as the super
// block lays it out (the table passing tier_check_table), and in either case
// a block that lies wholly inside the device of dev_size bytes, so that a
// write never lands past the device's end (nor grows an image file). sb may
// be nullptr for the super block; a table record without a super block is
// refused. 0, or -22 with a description in why that names the record.
int tier_check_record_offset(const tier_super_block_v1_t *sb, tier_table_t table, int64_t offset,
                             uint64_t dev_size, char *why, size_t why_len);

// Extent geometry a V1 or V2 extent formatter can use without reading
// outside its 4096-byte block. 0, or -22 with a description in why.
int tier_check_extent_geometry_v1(const tier_super_block_v1_t *sb, char *why, size_t why_len);
int tier_check_extent_geometry_v2(const tier_super_block_v2_t *sb, char *why, size_t why_len);
