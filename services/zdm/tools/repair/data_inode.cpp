// Common start of the extent dump and the data backup: the option, the superblock, the inode.
#include "data_inode.h"

#include <cstdlib>
#include <cstring>

#include "output.h"
#include "zdm/ioengine.h"
#include "volume_layout.h"

bool data_load_inode(task_stat *stat, task_superblock *sb, uint64_t *ino, void *block) {
  if (!itable_required_ino(stat, ino)) return false;
  if (!sb->load(stat, 5)) return false;
  volume_layout layout;
  if (!volume_layout_check(stat, sb->disk(), &layout)) return false;
  const itable_geometry &geo = layout.itable;
  if (*ino >= geo.count) {
    zdm_print("Invalid ino: %ld", static_cast<int64_t>(*ino));
    stat->error = 22;
    return false;
  }
  uint64_t rep_a = 0, rep_b = 0;
  itable_replica_offsets(geo, *ino, &rep_a, &rep_b);  // in reach: the number is below the count

  return data_read_inode_replicas(stat, rep_a, rep_b, block);
}

namespace {
// Takes B over A when A fails its check and B passes it; otherwise A stays as read.
void prefer_good_replica(uint64_t rep_a, uint64_t rep_b, void *block) {
  if (zdm_check_meta_block(block, static_cast<int64_t>(rep_a), ZDM_INODE_MAGIC) == ZDM_METADATA_GOOD) return;
  void *other = nullptr;
  int rc = posix_memalign(&other, zdm_layout::kBlockSize, zdm_layout::kBlockSize);
  if (rc != 0) {
    zdm_log(LOG_LEVEL_ERROR, "allocate buffer failed: %d(%s)", rc, strerror(rc));
    return;
  }
  rc = ioengine_co_preadn(ioengine_get_default(), other, zdm_layout::kBlockSize, rep_b);
  if (rc < 0)
    zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", static_cast<int64_t>(rep_b), rc, strerror(-rc));
  else if (zdm_check_meta_block(other, static_cast<int64_t>(rep_b), ZDM_INODE_MAGIC) == ZDM_METADATA_GOOD)
    memcpy(block, other, zdm_layout::kBlockSize);
  free(other);
}
}  // namespace

bool data_read_inode_replicas(task_stat *stat, uint64_t rep_a, uint64_t rep_b, void *block) {
  // A replica that passes its check is taken first; with none, the inode is taken as read,
  // checked or not: a damaged one still tells where its data is.
  ioengine *engine = ioengine_get_default();
  if (ioengine_co_preadn(engine, block, zdm_layout::kBlockSize, rep_a) >= 0) {
    prefer_good_replica(rep_a, rep_b, block);
    return true;
  }
  int rc = ioengine_co_preadn(engine, block, zdm_layout::kBlockSize, rep_b);
  if (rc >= 0) return true;
  zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", static_cast<int64_t>(rep_a), rc, strerror(-rc));
  stat->error = 5;
  return false;
}

bool data_read_extent_page(uint64_t map_block, uint64_t page, void *buf) {
  uint64_t offset = 0;
  // A block number whose pages lie past the device is out of reach.
  bool ok = volume_block_range(volume_measured_end(), map_block, page * zdm_layout::kExtentPageSize,
                               zdm_layout::kExtentPageSize, &offset);
  if (ok) {
    int rc = ioengine_co_preadn(ioengine_get_default(), buf, zdm_layout::kExtentPageSize, offset);
    if (rc < 0) {
      zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", static_cast<int64_t>(offset), rc, strerror(-rc));
      ok = false;
    }
  } else {
    zdm_log(LOG_LEVEL_ERROR, "extent map block %lu lies beyond the addressable range", map_block);
  }
  if (!ok) zdm_print("skip extent page %lu of block %lu", page, map_block);
  return ok;
}
