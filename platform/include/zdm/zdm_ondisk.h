// On-disk records of the zdm file system. Every number is little-endian.
// This header is the one place that knows their sizes and offsets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zdm_layout {
constexpr uint64_t kBlockSize = 4096;           // superblock, inode and bitmap blocks
constexpr uint64_t kExtentPageSize = 8192;      // one extent-map page
constexpr uint64_t kMetaLength = 464;           // meta_head_t::length of every valid block
// Replica B starts 0x2000 (8192) bytes after A, so the two 4096-byte replicas leave one unused
// block between them.
constexpr uint64_t kSuperOffsetA = 0x10000;     // superblock replica A
constexpr uint64_t kSuperOffsetB = 0x12000;     // superblock replica B
// For example, 3 units are 3 << 20 = 3145728 bytes.
constexpr unsigned kBlockShift = 20;            // block numbers count 1 MiB units
// 0x13000000 is 318767104 bytes (304 MiB), so offset o of that view is device byte o + 0x13000000.
constexpr uint64_t kPblkOffset = 0x13000000;    // where the "pblk" view starts on the device
}  // namespace zdm_layout

// Magics as stored: the superblock's carries a terminating zero, the inode's fills all 8 bytes.
inline constexpr char ZDM_SB_MAGIC[8] = {'_', 'Z', 'D', 'M', 'S', 'B', '_', '\0'};
// There is no terminating zero, so this magic must be compared over exactly 8 bytes; string
// functions would read past the array.
inline constexpr char ZDM_INODE_MAGIC[8] = {'_', 'Z', 'D', 'M', 'I', 'N', 'O', '_'};
// This magic is also eight characters with no terminating zero.
inline constexpr char ZDM_ZMAP_MAGIC[8] = {'_', 'b', 'l', 'k', 'b', 'm', 'p', '_'};

// ZDM_META_NULL is 0, so a zeroed type field reads as this value.
typedef enum zdm_meta_type {
  ZDM_META_NULL = 0,
  ZDM_META_SUPER = 1,
  ZDM_META_INODE = 2,
} zdm_meta_type_t;

// ZDM_I_MAX equals the number of states before it, 0 to 5.
enum zdm_inode_stat {
  ZDM_I_UNLINK = 0,
  ZDM_I_FREE = 1,
  ZDM_I_NORMAL = 2,
  ZDM_I_ERROR = 3,
  ZDM_I_INIT = 4,
  ZDM_I_PBLOCK_FREE = 5,
  ZDM_I_MAX = 6,
};

// These states start at 1, so a zeroed state field matches none of them.
enum zdm_blkmap_state {
  ZDM_BLKMAP_INIT = 1,
  ZDM_BLKMAP_MAPPED = 2,
  ZDM_BLKMAP_DELETED = 3,
  ZDM_BLKMAP_ERROR = 4,
};

// Head of every superblock and inode block; the checksum covers bytes 8..4095 of the block.
typedef struct __attribute__((packed)) meta_head {
  // The checksum comes first so that the range it covers, bytes 8 to 4095, leaves out the checksum
  // itself.
  uint64_t checksum;
  char magic[8];
  uint64_t version;
  uint64_t generation;
  uint64_t length;
  uint32_t type;
  // Brings the head to 48 bytes, a multiple of 8, so the 64-bit fields after it stay 8-byte
  // aligned within the block.
  uint32_t padding;
} meta_head_t;

// The asserts pin the packed layout: moving, resizing or adding a field fails the build instead of
// silently shifting data on disk.
static_assert(sizeof(meta_head_t) == 48);
static_assert(offsetof(meta_head_t, checksum) == 0);
static_assert(offsetof(meta_head_t, magic) == 8);
static_assert(offsetof(meta_head_t, version) == 16);
static_assert(offsetof(meta_head_t, generation) == 24);
static_assert(offsetof(meta_head_t, length) == 32);
static_assert(offsetof(meta_head_t, type) == 40);
static_assert(offsetof(meta_head_t, padding) == 44);

// 216 bytes: the 48-byte head, the 16-byte uuid and nineteen 8-byte fields (152 bytes). Only these
// first 216 bytes of the 4096-byte block are laid out here.
typedef struct __attribute__((packed)) zdm_sb_ondisk {
  meta_head_t s_header;
  // These are 16 raw bytes with no byte order, unlike the numeric fields.
  uint8_t s_uuid[16];
  uint64_t s_state;
  uint64_t s_block_size;
  uint64_t s_blocks_count;
  uint64_t s_first_inode_block;
  uint64_t s_inode_blocks;
  uint64_t s_first_bitmap_block;
  uint64_t s_bitmap_blocks;
  uint64_t s_first_data_block;
  uint64_t s_inode_max_count;
  uint64_t s_inode_size;
  uint64_t s_inode_per_group;
  uint64_t s_inode_active_group;
  uint64_t s_inode_max_group;
  uint64_t s_ts_modify;
  uint64_t s_ts_fsck;
  uint64_t s_ts_format;
  uint64_t s_fsck_interval;
  uint64_t s_crash_count;
  uint64_t s_crash_limit;
} zdm_sb_ondisk_t;

static_assert(sizeof(zdm_sb_ondisk_t) == 216);
static_assert(offsetof(zdm_sb_ondisk_t, s_header) == 0);
static_assert(offsetof(zdm_sb_ondisk_t, s_uuid) == 48);
static_assert(offsetof(zdm_sb_ondisk_t, s_state) == 64);
static_assert(offsetof(zdm_sb_ondisk_t, s_block_size) == 72);
static_assert(offsetof(zdm_sb_ondisk_t, s_blocks_count) == 80);
static_assert(offsetof(zdm_sb_ondisk_t, s_first_inode_block) == 88);
static_assert(offsetof(zdm_sb_ondisk_t, s_inode_blocks) == 96);
static_assert(offsetof(zdm_sb_ondisk_t, s_first_bitmap_block) == 104);
static_assert(offsetof(zdm_sb_ondisk_t, s_bitmap_blocks) == 112);
static_assert(offsetof(zdm_sb_ondisk_t, s_first_data_block) == 120);
static_assert(offsetof(zdm_sb_ondisk_t, s_inode_max_count) == 128);
static_assert(offsetof(zdm_sb_ondisk_t, s_inode_size) == 136);
static_assert(offsetof(zdm_sb_ondisk_t, s_inode_per_group) == 144);
static_assert(offsetof(zdm_sb_ondisk_t, s_inode_active_group) == 152);
static_assert(offsetof(zdm_sb_ondisk_t, s_inode_max_group) == 160);
static_assert(offsetof(zdm_sb_ondisk_t, s_ts_modify) == 168);
static_assert(offsetof(zdm_sb_ondisk_t, s_ts_fsck) == 176);
static_assert(offsetof(zdm_sb_ondisk_t, s_ts_format) == 184);
static_assert(offsetof(zdm_sb_ondisk_t, s_fsck_interval) == 192);
static_assert(offsetof(zdm_sb_ondisk_t, s_crash_count) == 200);
static_assert(offsetof(zdm_sb_ondisk_t, s_crash_limit) == 208);

typedef struct __attribute__((packed)) zdm_inode_legacy {
  uint64_t lba_start;
  uint64_t lba_len;
} zdm_inode_legacy_t;

// 336 bytes: the 48-byte head, then i_no, i_state, the 16-byte uuid and twelve words through
// i_ntime (128 bytes, ending at 176), the 16-byte legacy pair, two reserved words, and 16 extent
// words starting at offset 208.
typedef struct __attribute__((packed)) zdm_disk_inode {
  meta_head_t i_header;
  uint64_t i_no;
  uint64_t i_state;
  uint8_t i_uuid[16];
  uint64_t i_type;
  uint64_t i_mode;
  uint64_t i_flags;
  uint64_t i_uid;
  uint64_t i_gid;
  uint64_t i_size;
  uint64_t i_blocks;
  uint64_t i_atime;
  uint64_t i_ctime;
  uint64_t i_mtime;
  uint64_t i_dtime;
  uint64_t i_ntime;
  zdm_inode_legacy_t legacy;
  uint64_t i_reserve_0;
  uint64_t i_reserve_1;
  uint64_t i_extents[16];
} zdm_inode_ondisk_t;

static_assert(sizeof(zdm_inode_ondisk_t) == 336);
static_assert(offsetof(zdm_inode_ondisk_t, i_header) == 0);
static_assert(offsetof(zdm_inode_ondisk_t, i_no) == 48);
static_assert(offsetof(zdm_inode_ondisk_t, i_state) == 56);
static_assert(offsetof(zdm_inode_ondisk_t, i_uuid) == 64);
static_assert(offsetof(zdm_inode_ondisk_t, i_type) == 80);
static_assert(offsetof(zdm_inode_ondisk_t, i_mode) == 88);
static_assert(offsetof(zdm_inode_ondisk_t, i_flags) == 96);
static_assert(offsetof(zdm_inode_ondisk_t, i_uid) == 104);
static_assert(offsetof(zdm_inode_ondisk_t, i_gid) == 112);
static_assert(offsetof(zdm_inode_ondisk_t, i_size) == 120);
static_assert(offsetof(zdm_inode_ondisk_t, i_blocks) == 128);
static_assert(offsetof(zdm_inode_ondisk_t, i_atime) == 136);
static_assert(offsetof(zdm_inode_ondisk_t, i_ctime) == 144);
static_assert(offsetof(zdm_inode_ondisk_t, i_mtime) == 152);
static_assert(offsetof(zdm_inode_ondisk_t, i_dtime) == 160);
static_assert(offsetof(zdm_inode_ondisk_t, i_ntime) == 168);
static_assert(offsetof(zdm_inode_ondisk_t, legacy) == 176);
static_assert(offsetof(zdm_inode_ondisk_t, i_reserve_0) == 192);
static_assert(offsetof(zdm_inode_ondisk_t, i_reserve_1) == 200);
static_assert(offsetof(zdm_inode_ondisk_t, i_extents) == 208);

// One extent-map entry: 128 of them make an 8192-byte page. The checksum covers bytes 12..63.
typedef struct __attribute__((packed)) zdm_block_map_ondisk {
  uint64_t magic;
  uint32_t checksum;
  uint32_t state;
  uint64_t block;
  uint64_t reserved;
  // 32 bytes hold 256 bits. In bitmap.h's bit order, bit 200 is bit 0 of byte 25.
  uint8_t bitmaps[32];
} blkmap_ondisk_t;

static_assert(sizeof(blkmap_ondisk_t) == 64);
static_assert(offsetof(blkmap_ondisk_t, magic) == 0);
static_assert(offsetof(blkmap_ondisk_t, checksum) == 8);
static_assert(offsetof(blkmap_ondisk_t, state) == 12);
static_assert(offsetof(blkmap_ondisk_t, block) == 16);
static_assert(offsetof(blkmap_ondisk_t, reserved) == 24);
static_assert(offsetof(blkmap_ondisk_t, bitmaps) == 32);
// 128 × 64 = 8192, so an extent-map page holds a whole number of entries with no bytes left over.
static_assert(128 * sizeof(blkmap_ondisk_t) == zdm_layout::kExtentPageSize);

// One block-bitmap page; the checksum covers bytes 16..4095.
typedef struct __attribute__((packed)) zdm_zmap_page_ondisk {
  char magic[8];
  uint64_t checksum;
  uint8_t bitmaps[4080];
} zmap_page_ondisk_t;

static_assert(sizeof(zmap_page_ondisk_t) == 4096);
static_assert(offsetof(zmap_page_ondisk_t, magic) == 0);
static_assert(offsetof(zmap_page_ondisk_t, checksum) == 8);
static_assert(offsetof(zmap_page_ondisk_t, bitmaps) == 16);
