/*
 * This file fills in V2 map geometry for a super block that lacks it. calc_super_block_v2 takes
 * the allocation unit from the device size. It then tries map counts upward, from the fewest that
 * can cover one block through 64, and keeps the first that verify_map_cnt accepts. verify_map_cnt
 * checksums every record of one 1 MiB window of the extent table, using the covered size that the
 * candidate count implies. The window is found and read once, on the first call, into s_ext_buff
 * and reused for every later candidate. A failed read frees it, so the next call allocates and
 * reads again, and tier_probe_window_release frees it on demand.
 */
#include "tier_geometry_v2.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>

#include "ojtr_log.h"
#include "ojtr_open.h"
#include "ojtr_utils.h"

namespace {

constexpr uint64_t GIB = 1024ULL * 1024 * 1024;
constexpr uint64_t SIZE_480G = 480 * GIB;   // 0x7800000000
constexpr uint64_t SIZE_1T = 1ULL << 40;
constexpr uint64_t SIZE_4T = 1ULL << 42;
constexpr uint32_t BLOCK_1M = 1024 * 1024;
constexpr uint32_t BLOCK_4M = 4 * 1024 * 1024;
constexpr uint32_t MAX_MAP_CNT = 64;
constexpr uint32_t HOT_SIZE = 64;
constexpr size_t WINDOW_SIZE = OJTR_MIB;
// This gives 256 records per window.
constexpr size_t WINDOW_RECORDS = WINDOW_SIZE / OJTR_BLOCK_SIZE;

// The first fully readable 1 MiB of the extent table, kept for every later
// candidate of the run.
void *s_ext_buff = nullptr;

// Device size, so that the search for a readable window ends on any super
// block values; 0 when it cannot be told (then no window is read).
uint64_t device_size(int fd)
{
    uint64_t size = 0;
    // A failed size query yields 0.
    return ojtr_device_size(fd, &size) == 0 ? size : 0;
}

// Finds and reads a window: 0, or -5 (window released) after the ERROR line.
int32_t read_window(const tier_super_block_v2_t *sb, int32_t dev_fd)
{
    // Extent table start, 4096 + sb_size + brick table + inode table, with every
    // sum checked: these are hand-edited values.
    uint64_t start = OJTR_SUPER_OFFSET + uint64_t(sb->sb_size);
    // 4096 plus a 32-bit sb_size cannot wrap. The two 64-bit table sizes can, so each addition is
    // checked, and the result must also fit a signed offset.
    bool overflow = __builtin_add_overflow(start, sb->sb_brick_table_size, &start) ||
                    __builtin_add_overflow(start, sb->sb_inode_table_size, &start) ||
                    start > uint64_t(INT64_MAX);
    if (overflow) {
        OJTR_ERROR("extent table start out of range. super size:%u, brick table size:%" PRIu64
                   ", inode table size:%" PRIu64, sb->sb_size, sb->sb_brick_table_size, sb->sb_inode_table_size);
        // The buffer is released so that a later candidate starts over with a fresh allocation and
        // read.
        free(s_ext_buff);
        s_ext_buff = nullptr;
        return -5;
    }
    // The search stops at the data area or the device end, whichever comes first. With a device
    // size of 0, end is 0 and the loop ends after one unread candidate.
    uint64_t end = sb->sb_data_offset;
    const uint64_t dev_size = device_size(dev_fd);
    if (end > dev_size)
        end = dev_size;
    // Windows are read only where they are aligned and wholly inside the device's
    // last whole block, as direct transfers must be.
    const uint64_t dev_end = dev_size / OJTR_BLOCK_SIZE * OJTR_BLOCK_SIZE;

    // Candidates step by 1 MiB from the table start. For example, with start 3 MiB and end 8 MiB,
    // the windows tried are at 3, 4, 5, 6 and 7 MiB. An unaligned start stays unaligned at every
    // step, so nothing is ever read.
    uint64_t offset = start;
    ssize_t ret;
    for (;;) {
        // Any other window cannot be read full: it fails as such a read
        // fails, without a transfer.
        const bool whole = offset % OJTR_BLOCK_SIZE == 0 && offset <= dev_end && dev_end - offset >= WINDOW_SIZE;
        // -1 records that no transfer was attempted.
        ret = whole ? ojtr_readn(dev_fd, s_ext_buff, WINDOW_SIZE, static_cast<off_t>(offset)) : -1;
        if (ret == static_cast<ssize_t>(WINDOW_SIZE)) {
            OJTR_DEBUG("read extent success. offset:%ld", static_cast<long>(offset));
            return 0;
        }
        OJTR_DEBUG("read extent failed:%d, offset:%ld", static_cast<int>(ret), static_cast<long>(offset));
        // This stops before offset could leave the signed range; INT64_MAX is what the log then
        // shows.
        if (offset > uint64_t(INT64_MAX) - WINDOW_SIZE) {
            offset = uint64_t(INT64_MAX);
            break;
        }
        offset += WINDOW_SIZE;
        if (offset >= end)
            break;
    }
    OJTR_ERROR("all extent area read failed:%d, offset:%ld, end:%ld", static_cast<int>(ret), static_cast<long>(offset),
               static_cast<long>(end));
    free(s_ext_buff);
    s_ext_buff = nullptr;
    return -5;
}

} // namespace

int32_t get_def_min_alloc_size(uint32_t block_cnt, uint32_t block_size)
{
    // The product is taken in 64 bits because two 32-bit values can exceed 4 GiB.
    const uint64_t dev_size = uint64_t(block_cnt) * uint64_t(block_size);
    int32_t unit;
    if (dev_size <= SIZE_480G)
        unit = 16 * 1024;
    else if (dev_size <= SIZE_1T)
        unit = 32 * 1024;
    else if (dev_size <= SIZE_4T)
        unit = 64 * 1024;
    else
        unit = 128 * 1024;
    // Large blocks raise the unit regardless of device size. For example, 100000 blocks of 1 MiB
    // is about 98 GiB, which gives 16 KiB, raised here to 32 KiB.
    if (block_size >= BLOCK_1M && unit < 32 * 1024)
        unit = 32 * 1024;
    if (block_size == BLOCK_4M && unit < 64 * 1024)
        unit = 64 * 1024;
    return unit;
}

int32_t verify_map_cnt(const tier_super_block_v2_t *sb, int32_t dev_fd, int32_t map_cnt)
{
    if (map_cnt < 1)
        return -22;
    // The covered size is head plus map plus hot area. For example, 56 + 16*64 + 64 = 1144.
    const uint64_t total = uint64_t(sb->sb_extent_size) + uint64_t(TIER_MAPPED_META_SIZE) * uint64_t(map_cnt) +
                           uint64_t(sb->sb_hot_size);
    // crc_extent_v2 requires a covered size of at most 4096, so larger candidates are refused
    // before any checksum.
    if (total > OJTR_BLOCK_SIZE)
        return -22;

    // Only the first call allocates and reads. The 4096-byte alignment suits the aligned
    // whole-block reads that read_window performs.
    if (s_ext_buff == nullptr) {
        int err = posix_memalign(&s_ext_buff, OJTR_BLOCK_SIZE, WINDOW_SIZE);
        if (err != 0) {
            // Keeping the pointer null makes the next call try the allocation again.
            s_ext_buff = nullptr;
            OJTR_ERROR("posix memalign failed:%d", err);
            return -12;
        }
        int32_t ret = read_window(sb, dev_fd);
        if (ret != 0)
            return ret;
    }

    const unsigned char *win = static_cast<const unsigned char *>(s_ext_buff);
    // Every one of the 256 records must match. The first mismatch rejects the candidate.
    for (size_t i = 0; i < WINDOW_RECORDS; i++) {
        auto *ex = reinterpret_cast<const tier_extent_v2_t *>(win + i * OJTR_BLOCK_SIZE);
        const uint32_t crc = crc_extent_v2(ex, static_cast<uint32_t>(total));
        if (crc != ex->te_checksum) {
            OJTR_DEBUG("extent %u check failed. crc:%u, cksum:%u, map_cnt:%u", static_cast<uint32_t>(ex->te_reserved1),
                       crc, ex->te_checksum, static_cast<uint32_t>(map_cnt));
            return -22;
        }
    }
    return 0;
}

int32_t calc_super_block_v2(int32_t dev_fd, tier_super_block_v2_t *sb)
{
    // The hot size is set first because it is part of the covered size each candidate is checked
    // with.
    sb->sb_hot_size = HOT_SIZE;
    const uint32_t block_size = sb->sb_block_size;
    const int32_t unit = get_def_min_alloc_size(sb->sb_block_cnt, block_size);
    // This refuses blocks over 4 MiB and blocks needing more than 64 units. For example, a 4 MiB
    // block with a 64 KiB unit needs exactly 64.
    if (block_size > BLOCK_4M || block_size / uint32_t(unit) > MAX_MAP_CNT) {
        OJTR_ERROR("block size %u cannot be mapped: at most %u bytes and %u units of min_alloc_size %d per block",
                   block_size, BLOCK_4M, MAX_MAP_CNT, unit);
        return -22;
    }
    // This is the smallest count that maps every unit of a block, rounded up. For example, 1 MiB /
    // 32 KiB = 32.
    const uint32_t first = static_cast<uint32_t>((uint64_t(block_size) + uint64_t(unit) - 1) / uint64_t(unit));
    sb->sb_size_mapped_meta = TIER_MAPPED_META_SIZE;
    sb->sb_min_alloc_size = static_cast<uint32_t>(unit);

    int32_t ret = -22;
    uint32_t map_cnt = first;
    // The first count that passes wins. A read or allocation failure only moves the search on to
    // the next count.
    for (; map_cnt <= MAX_MAP_CNT; map_cnt++) {
        ret = verify_map_cnt(sb, dev_fd, static_cast<int32_t>(map_cnt));
        if (ret == 0)
            break;
    }
    // After an exhausted search, map_cnt is 65 and ret holds the last failure.
    if (ret != 0) {
        OJTR_ERROR("cannot find valid map_cnt. ret:%d, map_cnt:%d", ret, static_cast<int>(map_cnt));
        return -22;
    }
    OJTR_DEBUG("find map_cnt:%d", static_cast<int>(map_cnt));
    sb->sb_map_cnt = map_cnt;
    sb->sb_total_map_size = TIER_MAPPED_META_SIZE * map_cnt;
    // For example, with 32 entries and a 56-byte head, 512 + 56 + 64 = 632.
    sb->sb_total_extent_size = sb->sb_total_map_size + sb->sb_extent_size + sb->sb_hot_size;
    return 0;
}

void tier_probe_window_release()
{
    free(s_ext_buff);
    s_ext_buff = nullptr;
}
