// The data backup: a file's mapped data, copied from the device into a backup file at the
// file's own offsets, so that its contents can be saved from a damaged file system.
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "data_inode.h"
#include "device_reach.h"
#include "output.h"
#include "zdm/bitmap.h"
#include "zdm/ioengine.h"

bool bmap_is_bit_set(const uint8_t *bitmap, uint32_t bit) { return (bitmap[bit / 8] >> (bit % 8)) & 1u; }

namespace {
constexpr uint64_t kMiB = kVolumeBlock;
constexpr uint32_t kPiecesPerBlock = kMiB / zdm_layout::kBlockSize;  // 256 bits per entry

// Whether the backup takes this entry: a file in use gives only what it maps now; of any
// other file everything that was ever mapped is taken, deleted or faulty pieces included.
bool entry_selected(const zdm_inode_ondisk_t &inode, const blkmap_ondisk_t &entry) {
  if (inode.i_state == ZDM_I_NORMAL) return entry.state == ZDM_BLKMAP_MAPPED;
  return entry.state != ZDM_BLKMAP_INIT;
}

// Copies `length` bytes of data block `block`, from byte `within` on, to `dst` of the backup
// file, as far as they lie on the device; returns the areas skipped. A copy that fails is one;
// the part past the device's end, which is not read, is one more.
int copy_range(zdm_backup *backup, uint64_t block, uint64_t within, uint64_t length, uint64_t dst) {
  uint64_t src = 0;
  const uint64_t reach = device_reach(volume_measured_end(), block, within, length, zdm_layout::kBlockSize, &src);
  int skipped = 0;
  if (reach > 0 && zdm_backup_area_skipped(backup, src, dst, reach)) {
    zdm_print("Skipped inode offset: %lu", dst);
    ++skipped;
  }
  if (reach < length && !zdm_backup_failed(backup)) {
    zdm_log(LOG_LEVEL_ERROR, "data block %lu: %lu bytes from %lu lie past the end of the device", block,
            length - reach, within + reach);
    zdm_print("Skipped inode offset: %lu", dst + reach);
    ++skipped;
  }
  return skipped;
}

// Copies the pieces of one entry; returns the number of areas skipped.
int copy_entry(const blkmap_ondisk_t &entry, uint64_t iblock, const char *gfid, zdm_backup *backup) {
  // Block 0 holds the superblock, never file data.
  if (entry.block == 0) {
    zdm_print("Invalid block(%lu), skipped inode offset: %lu", entry.block, iblock * kMiB);
    return 1;
  }
  zdm_log(LOG_LEVEL_INFO, "gfid:%s iblock:%lu state:%d pblock:%u", gfid, iblock, static_cast<int>(entry.state),
          static_cast<uint32_t>(entry.block));
  const uint64_t dst = iblock * kMiB;
  if (bmap_is_bits_set(entry.bitmaps, 0, kPiecesPerBlock)) return copy_range(backup, entry.block, 0, kMiB, dst);
  int skipped = 0;
  for (uint32_t l = 0; l < kPiecesPerBlock && !zdm_backup_failed(backup); ++l) {
    if (!bmap_is_bit_set(entry.bitmaps, l)) continue;
    const uint64_t within = uint64_t{l} * zdm_layout::kBlockSize;
    skipped += copy_range(backup, entry.block, within, zdm_layout::kBlockSize, dst + within);
  }
  return skipped;
}
}  // namespace

int __backup_data_extent_v1(const zdm_inode_ondisk_t *inode, const char *gfid, zdm_backup *backup) {
  void *buf = nullptr;
  int rc = posix_memalign(&buf, zdm_layout::kBlockSize, zdm_layout::kExtentPageSize);
  if (rc != 0) {
    zdm_log(LOG_LEVEL_ERROR, "allocate buffer failed: %d(%s)", rc, strerror(rc));
    return -ENOMEM;
  }
  const char *page = static_cast<const char *>(buf);
  uint64_t iblock = 0;
  int skipped = 0;
  // The map ends at the first empty slot; a backup file that fails a write ends the copy.
  for (int k = 0; k < 16 && !zdm_backup_failed(backup); ++k) {
    const uint64_t map_block = inode->i_extents[k];
    if (map_block == 0) break;
    for (uint64_t j = 0; j < kExtentPagesPerBlock && !zdm_backup_failed(backup); ++j) {
      if (!data_read_extent_page(map_block, j, buf)) {
        // Whatever the page maps is missing from the backup: the summary must say so.
        iblock += kExtentEntriesPerPage;
        ++skipped;
        continue;
      }
      for (uint64_t e = 0; e < kExtentEntriesPerPage && !zdm_backup_failed(backup); ++e, ++iblock) {
        blkmap_ondisk_t entry;
        memcpy(&entry, page + e * sizeof entry, sizeof entry);
        if (!entry_selected(*inode, entry) || bmap_is_bits_clr(entry.bitmaps, 0, kPiecesPerBlock)) continue;
        skipped += copy_entry(entry, iblock, gfid, backup);
      }
    }
  }
  free(buf);
  return skipped;
}

void zdm_backup_data(void *arg) {
  task_stat *stat = static_cast<task_stat *>(arg);
  void *block = nullptr;
  int rc = posix_memalign(&block, zdm_layout::kBlockSize, zdm_layout::kBlockSize);
  if (rc != 0) {
    zdm_log(LOG_LEVEL_ERROR, "allocate buffer failed: %d(%s)", rc, strerror(rc));
    stat->error = 12;
    zdm_task_done();
    return;
  }
  {
    task_superblock sb;
    uint64_t ino = 0;
    if (data_load_inode(stat, &sb, &ino, block)) {
      zdm_inode_ondisk_t inode;
      memcpy(&inode, block, sizeof inode);
      char gfid[37];
      uuid_unparse_lower(inode.i_uuid, gfid);

      zdm_backup *backup = nullptr;
      if (inode.i_size == 0) {
        zdm_print("inode %lu is empty, nothing to backup", ino);
        stat->error = 5;
      } else if ((backup = zdm_prepare_backup(stat, "data", 0, inode.i_size)) == nullptr) {
        stat->error = 5;
      }
      if (backup) {
        zdm_print("Backuping inode %s(%lu) ...... ", gfid, ino);
        int skipped = __backup_data_extent_v1(&inode, gfid, backup);
        if (skipped < 0) stat->error = 12;
        zdm_finish_backup(stat, backup, skipped);
      }
    }
  }  // the superblock is released here, on every path
  free(block);
  zdm_task_done();
}
