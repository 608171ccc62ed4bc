// The whole-metadata scan: the superblock replicas, the block bitmap, both replicas of every
// inode and, for every inode in use, the checksum of every entry of its extent maps. Damage
// never stops the walk; the exit value says whether anything was found.
#include <uuid/uuid.h>

#include <algorithm>
#include <deque>
#include <vector>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device_reach.h"
#include "metadata.h"
#include "output.h"
#include "read_queue.h"
#include "zdm/hash.h"
#include "zdm/ioengine.h"
#include "volume_layout.h"

namespace {
constexpr uint64_t kMiB = uint64_t{1} << zdm_layout::kBlockShift;
constexpr uint64_t kBlock = zdm_layout::kBlockSize;
constexpr uint64_t kPage = zdm_layout::kExtentPageSize;
constexpr uint64_t kEntriesPerPage = kPage / sizeof(blkmap_ondisk_t);  // 128
constexpr uint64_t kPagesPerMap = kMiB / kPage;                        // 128
constexpr uint64_t kEntriesPerMap = kEntriesPerPage * kPagesPerMap;     // 16384
constexpr int kTries = 3;
// Table pieces looked at ahead of the walk, and extent-map blocks read ahead of the checks.
constexpr unsigned kWalkLookAhead = 4;
constexpr unsigned kMapReadDepth = 8;

// Called by the walk, ahead of the checks and in the order of the walk, for every inode whose
// replicas were both found good at the first look and whose chosen replica is in use.
typedef void (*inode_prefetch_fn)(const void *inode_block, uint64_t ino, void *opaque);
// The walk's own form of an inode handler: also given the inode's number in the walk.
typedef void (*numbered_handler_fn)(const void *inode_block, uint64_t ino, void *opaque);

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

// Of two sound replicas, the newer one speaks for the inode, B on a tie.
const char *chosen_replica(const char *a, const char *b) { return head_generation(a) > head_generation(b) ? a : b; }

uint64_t inode_state(const char *block) {
  uint64_t state;
  memcpy(&state, block + offsetof(zdm_inode_ondisk_t, i_state), sizeof state);
  return state;
}

struct walk_counts {
  uint64_t broken = 0;
  uint64_t need_repair = 0;
};

// Checks the two replicas of inode `ino`, whose blocks lie at `a` and `b` of the walk buffer.
// `from_read` tells whether they were filled by the table read; otherwise, and on every
// further try, each replica is read again on its own. `sound` says that both blocks from the
// table read have already been found good (their first look needs no second computation).
void scan_one_inode(uint64_t ino, uint64_t off_a, uint64_t off_b, char *a, char *b, bool from_read, bool sound,
                    numbered_handler_fn handler, void *opaque, walk_counts *counts) {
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
    if (attempt == 0 && from_read && sound) {
      status_a = status_b = ZDM_METADATA_GOOD;
    } else {
      status_a = zdm_verify_inode(a, static_cast<int64_t>(off_a), read_a, ZDM_INODE_MAGIC);
      status_b = zdm_verify_inode(b, static_cast<int64_t>(off_b), read_b, ZDM_INODE_MAGIC);
    }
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

  const char *chosen = chosen_replica(a, b);
  zdm_inode_ondisk_t inode;
  memcpy(&inode, chosen, sizeof inode);
  if (inode.i_state == ZDM_I_NORMAL) {
    if (handler) handler(chosen, ino, opaque);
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

namespace {
// A piece of the table in the walk's window, with what the first look at it found.
struct walk_piece {
  read_piece read;
  uint64_t first = 0;       // number of its first inode
  uint64_t count = 0;       // inodes in it
  std::vector<bool> sound;  // both replicas of the inode good at the first look
};

void walk_table(const zdm_sb_ondisk_t *sb, task_stat *stat, numbered_handler_fn handler, void *opaque,
                inode_prefetch_fn prefetch) {
  zdm_print("Scanning zdm itable ...... ");
  // The same rule as every target: a table that the superblock misplaces is not walked.
  volume_layout layout;
  if (!volume_layout_check(stat, *sb, &layout)) return;
  const itable_geometry &geo = layout.itable;
  const metadata_walk walk = metadata_walk_of(geo);
  const uint64_t pair = 2 * geo.inode_size;
  walk_counts counts;

  if (walk.per_read == 0) {
    // Pairs that do not tile a read: every replica on its own, into one small buffer.
    aligned_buffer single(2 * kBlock);
    if (!single.data) {
      stat->error = 12;
      return;
    }
    for (uint64_t ino = 0; ino < geo.count; ++ino) {
      const uint64_t off_a = geo.start + ino * pair;
      scan_one_inode(ino, off_a, off_a + geo.inode_size, single.data, single.data + kBlock, false, false, handler,
                     opaque, &counts);
    }
  } else {
    // The table is read ahead in pieces of whole inode pairs (the last one covers only the
    // inodes left, so nothing past the table is read). Each piece gets a first look as soon as
    // it arrives, kWalkLookAhead pieces before the walk reaches it, so that the extent maps of
    // its inodes in use are read by the time their checks need them.
    area_reader table(geo.start, geo.count * pair, walk.per_read * pair, kScanReadDepth + kWalkLookAhead,
                      kWalkLookAhead + 1);
    if (!table.ok()) {
      stat->error = 12;
      return;
    }
    std::deque<walk_piece> window;
    uint64_t next_first = 0;
    for (;;) {
      while (next_first < geo.count && window.size() <= kWalkLookAhead) {
        walk_piece wp;
        wp.first = next_first;
        wp.count = std::min(walk.per_read, geo.count - next_first);
        wp.read = table.next();
        wp.sound.assign(wp.count, false);
        for (uint64_t i = 0; wp.read.result == 0 && i < wp.count; ++i) {
          const char *a = wp.read.data + i * pair;
          const char *b = a + geo.inode_size;
          if (!zdm_meta_block_valid(a, ZDM_INODE_MAGIC) || !zdm_meta_block_valid(b, ZDM_INODE_MAGIC)) continue;
          wp.sound[i] = true;
          const char *chosen = chosen_replica(a, b);
          if (prefetch && inode_state(chosen) == ZDM_I_NORMAL) prefetch(chosen, wp.first + i, opaque);
        }
        next_first += wp.count;
        window.push_back(std::move(wp));
      }
      if (window.empty()) break;

      walk_piece &wp = window.front();
      const uint64_t read_at = geo.start + wp.first * pair;
      if (wp.read.result < 0)
        zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", static_cast<int64_t>(read_at),
                wp.read.result, strerror(-wp.read.result));
      const bool from_read = wp.read.result == 0;
      for (uint64_t i = 0; i < wp.count; ++i) {
        const uint64_t off_a = read_at + i * pair;
        char *a = wp.read.data + i * pair;
        scan_one_inode(wp.first + i, off_a, off_a + geo.inode_size, a, a + geo.inode_size, from_read, wp.sound[i],
                       handler, opaque, &counts);
      }
      window.pop_front();
    }
  }

  if (counts.broken == 0) {
    zdm_print("Scanned zdm itable all good");
  } else {
    zdm_print("Scanned zdm itable %lu broken inodes, %lu need repair, %lu cannot repair", counts.broken,
              counts.need_repair, counts.broken - counts.need_repair);
    metadata_mark_damaged(stat);
  }
}
}  // namespace

namespace {
struct plain_handler {
  zdm_inode_handler_fn fn;
  void *opaque;
  static void call(const void *inode_block, uint64_t, void *self) {
    const plain_handler *h = static_cast<const plain_handler *>(self);
    h->fn(inode_block, h->opaque);
  }
};
}  // namespace

void zdm_scan_inode(const zdm_sb_ondisk_t *sb, task_stat *stat, zdm_inode_handler_fn handler, void *opaque) {
  plain_handler h{handler, opaque};
  walk_table(sb, stat, handler ? plain_handler::call : nullptr, &h, nullptr);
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

namespace {
// Checks the extent maps of inodes in use. The maps are read into buffers that serve every
// inode of a walk, instead of a fresh buffer per inode; with the walk's first look at the
// table (prefetch) they are read ahead, in the order the checks will want them.
class extent_scanner {
 public:
  explicit extent_scanner(task_stat *stat) : stat_(stat), maps_(kMapReadDepth, kMiB), own_(kMiB) {}
  // `ino` is the inode's number in the walk, which tells its maps read ahead from others'.
  void scan(const void *inode_block, uint64_t ino);
  static void handler(const void *inode_block, uint64_t ino, void *opaque) {
    static_cast<extent_scanner *>(opaque)->scan(inode_block, ino);
  }
  static void prefetch(const void *inode_block, uint64_t ino, void *opaque) {
    static_cast<extent_scanner *>(opaque)->read_ahead(inode_block, ino);
  }

 private:
  void read_ahead(const void *inode_block, uint64_t ino);
  read_piece map_block(uint64_t offset, uint64_t length, uint64_t ino);

  task_stat *stat_;
  read_queue maps_;     // maps read ahead, tagged with their inode's number
  aligned_buffer own_;  // a map that was not read ahead
};

// A block number read from the device may point past the device: the pages of a map that lie
// on it are read (`length` bytes from `at`, whole pages); those past its end, or at a
// wrapped-around offset, are judged unreadable without a read.
uint64_t map_reach(uint64_t block, uint64_t *at) {
  return block != 0 ? device_reach(volume_measured_end(), block, 0, kMiB, kPage, at) : 0;
}

void extent_scanner::read_ahead(const void *inode_block, uint64_t ino) {
  if (!maps_.ok()) return;  // the checks end with 12 before they would take anything
  zdm_inode_ondisk_t inode;
  memcpy(&inode, inode_block, sizeof inode);
  for (int s = 0; s < 16; ++s) {
    uint64_t at = 0;
    const uint64_t length = map_reach(inode.i_extents[s], &at);
    if (length > 0) maps_.push(at, length, ino);
  }
}

read_piece extent_scanner::map_block(uint64_t offset, uint64_t length, uint64_t ino) {
  uint64_t next, tag;
  // Maps read ahead for inodes the walk has left behind unchecked are of no more use.
  while (maps_.peek(&next, &tag) && tag < ino) maps_.pop();
  if (maps_.peek(&next, &tag) && tag == ino && next == offset) return maps_.pop();
  read_piece own{own_.data, offset, length, -ENOMEM, ino};
  if (own_.data) own.result = ioengine_co_preadn(ioengine_get_default(), own_.data, length, offset);
  return own;
}

void extent_scanner::scan(const void *inode_block, uint64_t ino) {
  const zdm_verify_extent_page_fn verify_page = zdm_verify_v1_extent_page;
  zdm_inode_ondisk_t inode;
  memcpy(&inode, inode_block, sizeof inode);
  char gfid[37];
  uuid_unparse_lower(inode.i_uuid, gfid);
  if (!maps_.ok() || !own_.data) {
    stat_->error = 12;
    return;
  }
  uint64_t map_at[16] = {};
  uint64_t map_length[16] = {};  // bytes of the map on the device: whole pages from its start
  for (int s = 0; s < 16; ++s) map_length[s] = map_reach(inode.i_extents[s], &map_at[s]);

  uint64_t iblock = 0;
  int broken = 0;
  for (int s = 0; s < 16; ++s) {
    const uint64_t block = inode.i_extents[s];
    // An empty slot still stands for its share of the file's logical blocks.
    if (block == 0) {
      iblock += kEntriesPerMap;
      continue;
    }
    read_piece map;
    if (map_length[s] == 0) {
      zdm_log(LOG_LEVEL_ERROR, "extent map block %lu of ino %lu lies beyond the addressable range", block, inode.i_no);
    } else {
      if (map_length[s] < kMiB)
        zdm_log(LOG_LEVEL_ERROR, "extent map block %lu of ino %lu: pages %lu-%lu lie past the end of the device",
                block, inode.i_no, map_length[s] / kPage, kPagesPerMap - 1);
      map = map_block(map_at[s], map_length[s], ino);
      if (map.result < 0)
        zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", static_cast<int64_t>(map_at[s]), map.result,
                strerror(-map.result));
    }
    const bool from_read = map_length[s] > 0 && map.result == 0;

    for (uint64_t j = 0; j < kPagesPerMap; ++j) {
      char *page = map.data ? map.data + j * kPage : nullptr;
      const uint64_t page_at = (block << zdm_layout::kBlockShift) + j * kPage;
      const bool on_device = (j + 1) * kPage <= map_length[s];
      const uint64_t base = iblock;
      int bad = 0;
      for (int attempt = 0; attempt < kTries; ++attempt) {
        if (attempt > 0 || !from_read || !on_device) {
          int rc = on_device ? read_logged(page, kPage, page_at) : -EIO;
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
    metadata_mark_damaged(stat_);
  }
}
}  // namespace

void zdm_scan_inode_extent(const void *inode_block, void *opaque) {
  // On its own, nothing was read ahead: every map is read when its turn comes.
  extent_scanner one(static_cast<task_stat *>(opaque));
  one.scan(inode_block, 0);
}

namespace {
void scan_metadata(task_stat *stat) {
  zdm_scan_super(stat);
  task_superblock sb;
  if (!sb.load(stat, 0)) return;
  // Checked once before any area is read, so that a refusal ends the scan at once.
  volume_layout layout;
  if (!volume_layout_check(stat, sb.disk(), &layout)) return;
  zdm_scan_zmap(&sb.disk(), stat);
  // The walk's extent check, with map buffers kept for the whole walk.
  extent_scanner extents(stat);
  walk_table(&sb.disk(), stat, extent_scanner::handler, &extents, extent_scanner::prefetch);
}
}  // namespace

void zdm_scan_metadata(void *arg) {
  scan_metadata(static_cast<task_stat *>(arg));
  zdm_task_done();
}
