// The inode table target: scan, dump and backup of the two replicas of every inode.
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "itable.h"
#include "meta_head_dump.h"
#include "metadata.h"
#include "read_queue.h"
#include "output.h"
#include "repair.h"
#include "zdm/ioengine.h"
#include "zdm/time_text.h"

namespace {
// A replica that cannot be addressed is judged like one that cannot be read.
int check_replica(task_stat *stat, bool reachable, uint64_t offset) {
  if (!reachable) {
    zdm_log(LOG_LEVEL_ERROR, "read metadata at %lu skipped: beyond the addressable range", offset);
    return ZDM_METADATA_ERROR_IO;
  }
  return zdm_verify_meta_head(stat, static_cast<int64_t>(offset), ZDM_INODE_MAGIC);
}

void scan_itable(task_stat *stat) {
  uint64_t ino = 0;
  int rc = parse_option_ulong(stat->args.option, "ino", &ino);
  if (rc == -22) {
    stat->error = 22;
    return;
  }
  const bool one = rc == 0;

  task_superblock sb;
  if (!sb.load(stat, 0)) return;
  volume_layout layout;
  if (!volume_layout_check(stat, sb.disk(), &layout)) return;
  const itable_geometry &geo = layout.itable;

  // One inode number is taken as given, also past the end of the table.
  const uint64_t first = one ? ino : 0;
  const uint64_t last = one ? ino : geo.count - 1;
  zdm_print("Scanning zdm itable ...... ");
  if (!one && geo.count == 0) {  // no inode group in use: nothing to look at
    zdm_print("all good");
    return;
  }

  // The whole table is read ahead in pieces of whole inode pairs when the pairs tile them, and
  // each replica is checked at its bytes there. A replica whose piece could not be read, and
  // every replica of an inode size that does not tile, is read and checked on its own.
  const metadata_walk walk = metadata_walk_of(geo);
  const uint64_t pair = 2 * geo.inode_size;
  const bool ahead = !one && walk.per_read != 0;
  area_reader table(geo.start, ahead ? geo.count * pair : 0, ahead ? walk.per_read * pair : 0, kScanReadDepth);
  read_piece piece;

  struct log_batch {  // a log line per inode: written in large pieces
    log_batch() { zdm_logging_batch_begin(); }
    ~log_batch() { zdm_logging_batch_end(); }
  } batch;

  uint64_t broken = 0, need_repair = 0;
  for (uint64_t n = first;; ++n) {
    zdm_log(LOG_LEVEL_INFO, "Scanning zdm itable ino:%lu", n);
    uint64_t rep_a, rep_b;
    bool reachable = itable_replica_offsets(geo, n, &rep_a, &rep_b);
    if (ahead && rep_a >= piece.offset + piece.length) piece = table.next();
    int status_a, status_b;
    if (ahead && piece.result == 0) {
      status_a = zdm_check_meta_block(piece.data + (rep_a - piece.offset), static_cast<int64_t>(rep_a),
                                      ZDM_INODE_MAGIC);
      status_b = zdm_check_meta_block(piece.data + (rep_b - piece.offset), static_cast<int64_t>(rep_b),
                                      ZDM_INODE_MAGIC);
    } else {
      status_a = check_replica(stat, reachable, rep_a);
      status_b = check_replica(stat, reachable, rep_b);
    }
    int result = zdm_get_result(status_a, status_b);
    if (result != ZDM_RESULT_GOOD) {
      zdm_print("inode ino:%lu at %lu is broken, rep_A:%s, rep_B:%s, result:%s", n, rep_a, err_str[status_a],
                err_str[status_b], res_str[result]);
      ++broken;
      if (result == ZDM_RESULT_NEED_REPAIR) ++need_repair;
    }
    if (n == last) break;
  }
  if (broken == 0)
    zdm_print("all good");
  else
    zdm_print("%lu broken inodes, %lu need repair, %lu cannot repair", broken, need_repair, broken - need_repair);
}

// Reads "ino" for a task on one inode; false (error value set) when it is missing or invalid.
bool required_ino(task_stat *stat, uint64_t *ino) {
  int rc = parse_option_ulong(stat->args.option, "ino", ino);
  if (rc == -17) zdm_print("Please provide ino by adding argument: -o ino=<ino>");
  if (rc != 0) {
    stat->error = 22;
    return false;
  }
  return true;
}

void print_inode(const zdm_inode_ondisk_t &inode) {
  char gfid[37];
  uuid_unparse_lower(inode.i_uuid, gfid);
  auto when = [](uint64_t ns) { return time2str_nsec(ns / 1000000000ull, ns % 1000000000ull); };

  zdm_print_meta_head(inode.i_header, checksum_digits::decimal);
  zdm_print("[====================data=====================");
  zdm_print("i_uuid:              %s", gfid);
  zdm_print("i_uid:               %lu", inode.i_uid);
  zdm_print("i_type:              %lu", inode.i_type);
  zdm_print("i_state:             %lu", inode.i_state);
  zdm_print("i_size:              %lu", inode.i_size);
  zdm_print("i_no:                %lu", inode.i_no);
  zdm_print("i_mode:              %lu", inode.i_mode);
  zdm_print("i_gid:               %lu", inode.i_gid);
  zdm_print("i_blocks:            %lu", inode.i_blocks);
  zdm_print("i_flags:             %lu", inode.i_flags);
  zdm_print("lba_start:           %lu", inode.legacy.lba_start);
  zdm_print("lba_len:             %lu", inode.legacy.lba_len);
  for (int k = 0; k < 16; ++k)
    if (inode.i_extents[k] != 0) zdm_print("i_extents[%d]:        %lu", k, inode.i_extents[k]);
  zdm_print("i_atime:             %s", when(inode.i_atime));
  zdm_print("i_mtime:             %s", when(inode.i_mtime));
  zdm_print("i_ctime:             %s", when(inode.i_ctime));
  zdm_print("i_dtime:             %s", when(inode.i_dtime));
  zdm_print("i_ntime:             %s", when(inode.i_ntime));
  zdm_print("[====================end=====================");
}

void dump_itable(task_stat *stat) {
  uint64_t ino = 0;
  if (!required_ino(stat, &ino)) return;
  task_superblock sb;
  if (!sb.load(stat, 5)) return;
  volume_layout layout;
  if (!volume_layout_check(stat, sb.disk(), &layout)) return;
  const itable_geometry &geo = layout.itable;
  if (ino >= geo.count) {
    zdm_print("Invalid ino: %ld", static_cast<int64_t>(ino));
    stat->error = 22;
    return;
  }

  uint64_t rep_a, rep_b;
  itable_replica_offsets(geo, ino, &rep_a, &rep_b);
  // Replica A as it is, checked or not; B only when A cannot be read at all.
  void *block = stat->iobuf;
  ioengine *engine = ioengine_get_default();
  for (uint64_t offset : {rep_a, rep_b}) {
    int rc = ioengine_co_preadn(engine, block, zdm_layout::kBlockSize, offset);
    if (rc >= 0) {
      zdm_inode_ondisk_t inode;
      memcpy(&inode, block, sizeof inode);
      print_inode(inode);
      return;
    }
    zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", static_cast<int64_t>(offset), rc, strerror(-rc));
  }
  stat->error = 5;
}

void backup_itable(task_stat *stat) {
  task_superblock sb;
  if (!sb.load(stat, 0)) return;
  volume_layout layout;
  if (!volume_layout_check(stat, sb.disk(), &layout)) return;
  const itable_geometry &geo = layout.itable;
  if (geo.count == 0) {
    // As for an empty bitmap: a backup of nothing is no backup.
    zdm_print("zdm itable is empty, nothing to backup");
    stat->error = 5;
    return;
  }

  // The file mirrors the table: each replica at its own offset from the table's start.
  zdm_backup *backup = zdm_prepare_backup(stat, "itable", 0, geo.inode_size * geo.count * 2);
  if (!backup) {
    stat->error = 5;
    return;
  }
  zdm_print("Backuping zdm itable ...... ");
  int skipped = 0;
  for (uint64_t n = 0; n < geo.count && !zdm_backup_failed(backup); ++n) {
    const uint64_t rel = 2 * n * geo.inode_size;
    if (zdm_backup_area_skipped(backup, geo.start + rel, rel, zdm_layout::kBlockSize)) {
      zdm_print("Skipped ino:%lu rep_A at offset:%lu, size: %lu", n, geo.start + rel, geo.inode_size);
      ++skipped;
    }
    const uint64_t rel_b = rel + geo.inode_size;
    if (zdm_backup_area_skipped(backup, geo.start + rel_b, rel_b, zdm_layout::kBlockSize)) {
      zdm_print("Skipped ino:%lu rep_B at offset:%lu, size: %lu", n, geo.start + rel_b, geo.inode_size);
      ++skipped;
    }
  }
  zdm_finish_backup(stat, backup, skipped);
}
}  // namespace

void zdm_scan_itable(void *arg) {
  scan_itable(static_cast<task_stat *>(arg));
  zdm_task_done();
}

void zdm_dump_itable(void *arg) {
  dump_itable(static_cast<task_stat *>(arg));
  zdm_task_done();
}

void zdm_backup_itable(void *arg) {
  backup_itable(static_cast<task_stat *>(arg));
  zdm_task_done();
}

bool itable_required_ino(task_stat *stat, uint64_t *ino) { return required_ino(stat, ino); }
