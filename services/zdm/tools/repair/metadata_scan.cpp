// The whole-metadata scan: the superblock replicas, the block bitmap, both replicas of every
// inode and, for every inode in use, the checksum of every entry of its extent maps. Damage
// never stops the walk; the exit value says whether anything was found.
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "metadata.h"
#include "output.h"
#include "zdm/hash.h"
#include "zdm/ioengine.h"
#include "zmap_offsets.h"

namespace {
constexpr uint64_t kMiB = uint64_t{1} << zdm_layout::kBlockShift;
constexpr uint64_t kBlock = zdm_layout::kBlockSize;
constexpr uint64_t kPage = zdm_layout::kExtentPageSize;
constexpr uint64_t kEntriesPerPage = kPage / sizeof(blkmap_ondisk_t);  // 128
constexpr uint64_t kPagesPerMap = kMiB / kPage;                        // 128
constexpr uint64_t kEntriesPerMap = kEntriesPerPage * kPagesPerMap;     // 16384
constexpr int kTries = 3;

const char *const kInodeStateNames[6] = {"UNLINK", "FREE", "NORMAL", "ERROR", "INIT", "PBLOCK_FREE"};

// A buffer of `size` bytes aligned for direct I/O, freed when it goes out of scope.
struct aligned_buffer {
  char *data = nullptr;
  explicit aligned_buffer(uint64_t size) {
    void *mem = nullptr;
    int rc = posix_memalign(&mem, kBlock, size);
    if (rc != 0) {
      zdm_log(LOG_LEVEL_ERROR, "allocate buffer failed: %d(%s)", rc, strerror(rc));
      return;
    }
    data = static_cast<char *>(mem);
  }
  aligned_buffer(const aligned_buffer &) = delete;
  aligned_buffer &operator=(const aligned_buffer &) = delete;
  ~aligned_buffer() { free(data); }
};

int read_logged(void *buf, uint64_t length, uint64_t offset) {
  int rc = ioengine_co_preadn(ioengine_get_default(), buf, length, offset);
  if (rc < 0)
    zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", static_cast<int64_t>(offset), rc, strerror(-rc));
  return rc;
}

uint64_t head_generation(const char *block) {
  meta_head_t head;
  memcpy(&head, block, sizeof head);
  return head.generation;
}

struct walk_counts {
  uint64_t broken = 0;
  uint64_t need_repair = 0;
};

// Checks the two replicas of inode `ino`, whose blocks lie at `a` and `b` of the walk buffer.
// `from_read` tells whether they were filled by the table read just made; otherwise, and on
// every further try, each replica is read again on its own.
void scan_one_inode(task_stat *stat, uint64_t ino, uint64_t off_a, uint64_t off_b, char *a, char *b, bool from_read,
                    zdm_inode_handler_fn handler, void *opaque, walk_counts *counts) {
  (void)stat;
  int status_a = ZDM_METADATA_GOOD;
  int status_b = ZDM_METADATA_GOOD;
  int result = ZDM_RESULT_GOOD;
  // A running instance may be writing the inode right now: look again before judging it,
  // unless the device itself failed.
  for (int attempt = 0; attempt < kTries; ++attempt) {
    int read_a = 0, read_b = 0;
    if (attempt > 0 || !from_read) {
      read_a = ioengine_co_preadn(ioengine_get_default(), a, kBlock, off_a);
      read_b = ioengine_co_preadn(ioengine_get_default(), b, kBlock, off_b);
    }
    status_a = zdm_verify_inode(a, static_cast<int64_t>(off_a), read_a, ZDM_INODE_MAGIC);
    status_b = zdm_verify_inode(b, static_cast<int64_t>(off_b), read_b, ZDM_INODE_MAGIC);
    result = zdm_get_result(status_a, status_b);
    if (result == ZDM_RESULT_GOOD || status_a == ZDM_METADATA_ERROR_IO || status_b == ZDM_METADATA_ERROR_IO) break;
  }

  if (result != ZDM_RESULT_GOOD) {
    if (status_a != ZDM_METADATA_GOOD)
      zdm_print("entry: inode_a %lu, result: %s, offset: %lu", ino, err_str[status_a], off_a);
    if (status_b != ZDM_METADATA_GOOD)
      zdm_print("entry: inode_b %lu, result: %s, offset: %lu", ino, err_str[status_b], off_b);
    ++counts->broken;
    if (result == ZDM_RESULT_NEED_REPAIR) ++counts->need_repair;
    return;
  }

  // Both replicas are sound: the newer one speaks for the inode, B on a tie.
  const char *chosen = head_generation(a) > head_generation(b) ? a : b;
  zdm_inode_ondisk_t inode;
  memcpy(&inode, chosen, sizeof inode);
  if (inode.i_state == ZDM_I_NORMAL) {
    if (handler) handler(chosen, opaque);
  } else if (inode.i_state != ZDM_I_FREE && inode.i_state != ZDM_I_INIT) {
    char gfid[37];
    uuid_unparse_lower(inode.i_uuid, gfid);
    zdm_print("entry: inode %lu %s, result: %s, offset: %lu", ino, gfid, zdm_inode_state_name(inode.i_state), off_a);
  }
}
}  // namespace

const char *zdm_inode_state_name(uint64_t state) {
  return state < sizeof kInodeStateNames / sizeof kInodeStateNames[0] ? kInodeStateNames[state] : "UNKNOWN";
}

metadata_walk metadata_walk_of(const itable_geometry &geo) {
  // Inode pairs that tile 1 MiB exactly are read 1 MiB at a time (128 of them for 4096-byte
  // replicas); any other size is read replica by replica.
  const uint64_t pair = 2 * geo.inode_size;
  const uint64_t per_read = pair <= kMiB && kMiB % pair == 0 ? kMiB / pair : 0;
  return metadata_walk{geo, per_read};
}

void metadata_mark_damaged(task_stat *stat) {
  if (stat->error >= ZDM_RESULT_GOOD && stat->error <= ZDM_RESULT_CANNOT_REPAIR) stat->error = 1;
}

int zdm_verify_inode(const void *block, int64_t offset, int read_result, const char magic[8]) {
  if (read_result < 0) {
    zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", offset, read_result, strerror(-read_result));
    return ZDM_METADATA_ERROR_IO;
  }
  return zdm_check_meta_block(block, offset, magic);
}

void zdm_scan_inode(const zdm_sb_ondisk_t *sb, task_stat *stat, zdm_inode_handler_fn handler, void *opaque) {
  zdm_print("Scanning zdm itable ...... ");
  itable_geometry geo;
  // The same rule as the inode table target: a table that cannot be addressed is not walked.
  if (!itable_check_geometry(stat, *sb, &geo, EUCLEAN)) return;
  aligned_buffer buf(kMiB);
  if (!buf.data) {
    stat->error = 12;
    return;
  }

  const metadata_walk walk = metadata_walk_of(geo);
  const uint64_t pair = 2 * geo.inode_size;
  walk_counts counts;
  for (uint64_t first = 0; first < geo.count;) {
    // The last read of the table covers only the inodes left, so nothing past it is read.
    const uint64_t n = walk.per_read ? std::min(walk.per_read, geo.count - first) : 1;
    const uint64_t read_at = geo.start + first * pair;
    bool from_read = walk.per_read && read_logged(buf.data, n * pair, read_at) >= 0;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t off_a = read_at + i * pair;
      const uint64_t off_b = off_a + geo.inode_size;
      char *a = walk.per_read ? buf.data + i * pair : buf.data;
      char *b = walk.per_read ? a + geo.inode_size : buf.data + kBlock;
      scan_one_inode(stat, first + i, off_a, off_b, a, b, from_read, handler, opaque, &counts);
    }
    first += n;
  }

  if (counts.broken == 0) {
    zdm_print("Scanned zdm itable all good");
  } else {
    zdm_print("Scanned zdm itable %lu broken inodes, %lu need repair, %lu cannot repair", counts.broken,
              counts.need_repair, counts.broken - counts.need_repair);
    metadata_mark_damaged(stat);
  }
}

int zdm_verify_v1_extent_page(const void *inode_block, const void *page, uint64_t page_offset, void *opaque) {
  const uint64_t base = *static_cast<const uint64_t *>(opaque);
  uint64_t i_no;
  memcpy(&i_no, static_cast<const char *>(inode_block) + offsetof(zdm_inode_ondisk_t, i_no), sizeof i_no);
  const char *entries = static_cast<const char *>(page);
  int bad = 0;
  // Every entry is checked, in use or not; the magic is not.
  for (uint64_t e = 0; e < kEntriesPerPage; ++e) {
    const char *entry = entries + e * sizeof(blkmap_ondisk_t);
    uint32_t stored;
    memcpy(&stored, entry + offsetof(blkmap_ondisk_t, checksum), sizeof stored);
    const size_t body = offsetof(blkmap_ondisk_t, state);
    if (xxhash_32(entry + body, sizeof(blkmap_ondisk_t) - body) != stored) {
      zdm_print("entry: inode_extent %lu, result: %s, offset: %lu, iblock %lu", i_no,
                err_str[ZDM_METADATA_ERROR_CHECKSUM], page_offset + e * sizeof(blkmap_ondisk_t), base + e);
      ++bad;
    }
  }
  return bad;
}

void zdm_scan_inode_extent(const void *inode_block, void *opaque) {
  task_stat *stat = static_cast<task_stat *>(opaque);
  const zdm_verify_extent_page_fn verify_page = zdm_verify_v1_extent_page;
  zdm_inode_ondisk_t inode;
  memcpy(&inode, inode_block, sizeof inode);
  char gfid[37];
  uuid_unparse_lower(inode.i_uuid, gfid);
  aligned_buffer map(kMiB);
  if (!map.data) {
    stat->error = 12;
    return;
  }

  uint64_t iblock = 0;
  int broken = 0;
  for (int s = 0; s < 16; ++s) {
    const uint64_t block = inode.i_extents[s];
    // An empty slot still stands for its share of the file's logical blocks.
    if (block == 0) {
      iblock += kEntriesPerMap;
      continue;
    }
    // A block number read from the device may point past any device: such pages are judged
    // unreadable rather than read at a wrapped-around offset.
    uint64_t map_at = 0;
    const bool reachable = zdm_offsets::block_range(block, 0, kMiB, &map_at);
    bool from_read = false;
    if (reachable)
      from_read = read_logged(map.data, kMiB, map_at) >= 0;
    else
      zdm_log(LOG_LEVEL_ERROR, "extent map block %lu of ino %lu lies beyond the addressable range", block, inode.i_no);

    for (uint64_t j = 0; j < kPagesPerMap; ++j) {
      char *page = map.data + j * kPage;
      const uint64_t page_at = (block << zdm_layout::kBlockShift) + j * kPage;
      const uint64_t base = iblock;
      int bad = 0;
      for (int attempt = 0; attempt < kTries; ++attempt) {
        if (attempt > 0 || !from_read) {
          int rc = reachable ? read_logged(page, kPage, page_at) : -EIO;
          if (rc < 0) {
            zdm_print("entry: inode_extent %lu, gfid:%s, result: %s, offset: %lu, %s: %lu", inode.i_no, gfid,
                      err_str[ZDM_METADATA_ERROR_IO], page_at, "iblock", base);
            bad = static_cast<int>(kEntriesPerPage);
            break;
          }
        }
        uint64_t counter = base;
        bad = verify_page(inode_block, page, page_at, &counter);
        if (bad == 0) break;
      }
      broken += bad;
      iblock = base + kEntriesPerPage;
    }
  }

  if (broken != 0) {
    zdm_print("Scanned zdm extent, ino %lu (%s) with %d brocken extent map of %lu %s", inode.i_no, gfid, broken,
              iblock, "iblock");
    metadata_mark_damaged(stat);
  }
}

namespace {
void scan_metadata(task_stat *stat) {
  zdm_scan_super(stat);
  itable_superblock sb;
  if (!sb.load(stat, 0)) return;
  zdm_scan_zmap(&sb.disk(), stat);
  zdm_scan_inode(&sb.disk(), stat, zdm_scan_inode_extent, stat);
}
}  // namespace

void zdm_scan_metadata(void *arg) {
  scan_metadata(static_cast<task_stat *>(arg));
  zdm_task_done();
}
