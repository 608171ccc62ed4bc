// The block bitmap target ("zmap"): the pages that record which data blocks are in use.
// Scan every page, back the area up, and rewrite damaged pages as "all blocks in use",
// after which the superblock's crash count is raised so that the next mount runs fsck.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device_write.h"
#include "output.h"
#include "repair.h"
#include "zdm/hash.h"
#include "zdm/ioengine.h"
#include "read_queue.h"
#include "task_superblock.h"
#include "volume_layout.h"

namespace {
constexpr size_t kPageBody = offsetof(zmap_page_ondisk_t, bitmaps);  // checksum covers 16..4095

uint64_t page_offset(const volume_layout &layout, uint64_t page) {
  return layout.bitmap_start + page * zdm_layout::kBlockSize;
}
}  // namespace

int zdm_verify_zpage(task_stat *stat, int64_t offset) {
  char *page = static_cast<char *>(stat->iobuf);
  int rc = ioengine_co_preadn(ioengine_get_default(), page, zdm_layout::kBlockSize, static_cast<uint64_t>(offset));
  if (rc < 0) {
    zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", offset, rc, strerror(-rc));
    return ZDM_METADATA_ERROR_IO;
  }
  return zdm_check_zpage(page, offset);
}

int zdm_check_zpage(const void *data, int64_t offset) {
  const char *page = static_cast<const char *>(data);
  if (memcmp(page, ZDM_ZMAP_MAGIC, sizeof ZDM_ZMAP_MAGIC) != 0) {
    uint64_t found;
    memcpy(&found, page + offsetof(zmap_page_ondisk_t, magic), sizeof found);
    zdm_log(LOG_LEVEL_ERROR, "error magic at %ld: 0x%lx (expected:%s)", offset, found, "_blkbmp_");
    return ZDM_METADATA_ERROR_MAGIC;
  }
  uint64_t stored;
  memcpy(&stored, page + offsetof(zmap_page_ondisk_t, checksum), sizeof stored);
  uint64_t computed = xxhash_64(page + kPageBody, zdm_layout::kBlockSize - kPageBody);
  if (stored != computed) {
    zdm_log(LOG_LEVEL_ERROR, "error checksum at %ld: %lx (expected:%lx)", offset, stored, computed);
    return ZDM_METADATA_ERROR_CHECKSUM;
  }
  return ZDM_METADATA_GOOD;
}

int zdm_repair_zpage(ioengine *engine, int64_t offset) {
  zdm_log(LOG_LEVEL_INFO, "fill bit 1 to zmap page at %ld", offset);
  void *block = nullptr;
  int rc = posix_memalign(&block, zdm_layout::kBlockSize, zdm_layout::kBlockSize);
  if (rc != 0) {
    zdm_log(LOG_LEVEL_ERROR, "allocate buffer failed: %d(%s)", rc, strerror(rc));
    return 1;
  }
  // Every block the page covers counts as in use: space may leak, but no block in use can
  // ever be handed out twice. fsck gives the leaked blocks back.
  char *page = static_cast<char *>(block);
  memset(page, 0xff, zdm_layout::kBlockSize);
  memcpy(page, ZDM_ZMAP_MAGIC, sizeof ZDM_ZMAP_MAGIC);
  uint64_t checksum = xxhash_64(page + kPageBody, zdm_layout::kBlockSize - kPageBody);
  memcpy(page + offsetof(zmap_page_ondisk_t, checksum), &checksum, sizeof checksum);

  rc = zdm_device_write(engine, "zmap page", page, zdm_layout::kBlockSize, static_cast<uint64_t>(offset));
  free(block);
  if (rc < 0) {
    zdm_log(LOG_LEVEL_ERROR, "write metadata at %ld failed: %d(%s)", offset, rc, strerror(-rc));
    return 1;
  }
  return 0;
}

void zdm_scan_zmap(const zdm_sb_ondisk_t *sb, task_stat *stat) {
  // Nothing of an area that the superblock misplaces is read.
  volume_layout area;
  if (!volume_layout_check(stat, *sb, &area)) return;
  zdm_print("Scanning zdm zmap ...... ");
  // The area is read ahead in large pieces; the first look at a page is at its bytes there.
  // A piece that cannot be read is looked at page by page, as is every further look.
  area_reader reader(area.bitmap_start, area.bitmap_pages * zdm_layout::kBlockSize, kScanPieceSize, kScanReadDepth);
  read_piece piece;
  uint64_t damaged = 0;
  for (uint64_t p = 0; p < area.bitmap_pages; ++p) {
    const uint64_t at = page_offset(area, p);
    int64_t offset = static_cast<int64_t>(at);
    if (at >= piece.offset + piece.length || piece.length == 0) piece = reader.next();
    // A running instance may be writing the page right now: look again before judging it,
    // unless the device itself failed.
    int status = ZDM_METADATA_GOOD;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt == 0 && piece.result == 0)
        status = zdm_check_zpage(piece.data + (at - piece.offset), offset);
      else
        status = zdm_verify_zpage(stat, offset);
      if (status == ZDM_METADATA_GOOD || status == ZDM_METADATA_ERROR_IO) break;
    }
    if (status != ZDM_METADATA_GOOD) {
      zdm_print("entry: zmap %lu, result: %s, offset: %lu", p, err_str[status], static_cast<uint64_t>(offset));
      ++damaged;
    }
  }
  if (damaged == 0) {
    zdm_print("Scanned zdm zmap all good");
  } else {
    zdm_print("Scanned zdm zmap %lu zmap page need repair", damaged);
    stat->error = 1;
  }
}

void zdm_scan_zmap_handler(void *arg) {
  task_stat *stat = static_cast<task_stat *>(arg);
  {
    task_superblock sb;
    int rc = sb.try_load();
    if (rc < 0) {
      // Printed without a line end and not logged, as the scan has always done.
      printf("Load superblock failed, please repair superblock first");
      fflush(stdout);
      stat->error = -rc;
    } else {
      zdm_scan_zmap(&sb.disk(), stat);
    }
  }
  zdm_task_done();
}

namespace {
void backup_zmap(task_stat *stat) {
  task_superblock sb;
  if (!sb.load(stat, 0)) return;
  volume_layout area;
  if (!volume_layout_check(stat, sb.disk(), &area)) return;
  if (area.bitmap_pages == 0) {
    zdm_print("zdm zmap is empty, nothing to backup");
    stat->error = 5;
    return;
  }
  zdm_backup *backup = zdm_prepare_backup(stat, "zmap", 0, area.bitmap_pages * zdm_layout::kBlockSize);
  if (!backup) {
    stat->error = 5;
    return;
  }

  zdm_print("Backuping zdm zmap ...... ");
  int skipped = 0;
  for (uint64_t p = 0; p < area.bitmap_pages && !zdm_backup_failed(backup); ++p) {
    uint64_t offset = page_offset(area, p);
    if (zdm_backup_area_skipped(backup, offset, p * zdm_layout::kBlockSize, zdm_layout::kBlockSize)) {
      zdm_print("Skipped zmap page index:%lu at offset:%lu, size: %lu", p, offset, zdm_layout::kBlockSize);
      ++skipped;
    }
  }
  zdm_finish_backup(stat, backup, skipped);
}
}  // namespace

void zdm_backup_zmap(void *arg) {
  backup_zmap(static_cast<task_stat *>(arg));
  zdm_task_done();
}

namespace {
// Raises the crash count above its limit (so that the file system is checked before it is
// used again) and writes the superblock to both replicas. False when either write failed.
bool request_fsck(zdm_sb_t *sb, task_stat *stat, const device_writer &writer) {
  zdm_sb_ondisk_t &d = sb->zdm_disk_sb;
  if (d.s_crash_limit == UINT64_MAX) {
    // No count lies above this limit; writing limit + 1 would wrap to 0 and ask for nothing.
    zdm_log(LOG_LEVEL_ERROR, "s_crash_limit %lu leaves no count above it", d.s_crash_limit);
    return false;
  }
  d.s_crash_count = d.s_crash_limit + 1;
  d.s_header.generation += 1;

  char *block = static_cast<char *>(stat->iobuf);
  memset(block, 0, zdm_layout::kBlockSize);
  memcpy(block, &d, sizeof d);
  uint64_t checksum = xxhash_64(block + 8, zdm_layout::kBlockSize - 8);
  memcpy(block, &checksum, sizeof checksum);
  zdm_log(LOG_LEVEL_INFO, "update s_crash_count to %lu", d.s_crash_count);
  return zdm_write_super_replicas(stat, writer.engine(), writer.shift(), block);
}
}  // namespace

void zdm_repair_zmap(zdm_sb_t *sb, task_stat *stat) {
  // Nothing is written into an area that the superblock misplaces.
  volume_layout area;
  if (!volume_layout_check(stat, sb->zdm_disk_sb, &area)) return;
  device_writer writer;
  if (!writer.open(stat)) {
    stat->error = 5;
    return;
  }

  zdm_print("Repairing zdm zmap ...... ");
  uint64_t success = 0, failed = 0;
  for (uint64_t p = 0; p < area.bitmap_pages; ++p) {
    uint64_t offset = page_offset(area, p);
    if (zdm_verify_zpage(stat, static_cast<int64_t>(offset)) == ZDM_METADATA_GOOD) continue;
    bool done = zdm_repair_zpage(writer.engine(), static_cast<int64_t>(offset + writer.shift())) == 0;
    if (done) {
      ++success;
    } else {
      ++failed;
      stat->error = 5;
    }
    zdm_print("Repair zmap page index:%lu at %lu %s", p, offset, done ? "Done" : "Failed");
  }

  // A second repair run finds the count already above the limit and leaves it alone.
  if (success > 0 && sb->zdm_disk_sb.s_crash_count <= sb->zdm_disk_sb.s_crash_limit) {
    if (!request_fsck(sb, stat, writer)) {
      // The pages were rewritten but nothing asks for the check they need: a failure.
      zdm_print("Update superblock failed, you need manually trigger fsck");
      stat->error = 5;
    }
  }
  zdm_print("%lu success, %lu failed", success, failed);
}

void zdm_repair_zmap_handler(void *arg) {
  task_stat *stat = static_cast<task_stat *>(arg);
  {
    task_superblock sb;
    if (sb.load(stat, 0)) zdm_repair_zmap(sb.get(), stat);
  }
  zdm_task_done();
}
