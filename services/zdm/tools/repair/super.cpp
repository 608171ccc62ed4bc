// The superblock target: replicas A and B near the start of the volume. Scan, dump, backup,
// and repair by copying the good replica or by rebuilding both from a JSON file or a running
// instance.
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_write.h"
#include "meta_head_dump.h"
#include "output.h"
#include "repair.h"
#include "volume_layout.h"
#include "zdm/ioengine.h"
#include "zdm/md5.h"
#include "zdm/time_text.h"
#include "zdm/zdm_sb.h"

namespace {
struct replica_status {
  int status = ZDM_METADATA_GOOD;
  std::string why;  // the layout rule it broke
};

const char *status_name(const replica_status &r) { return zdm_super_status_name(r.status); }

// The replica at `offset`, read through the default engine and given the one superblock check:
// its head as it is read, then its layout.
replica_status check_replica(task_stat *stat, uint64_t offset, uint64_t device_end) {
  replica_status r;
  r.status = zdm_verify_meta_head(stat, static_cast<int64_t>(offset), ZDM_SB_MAGIC);
  if (r.status == ZDM_METADATA_GOOD)
    r.status = zdm_check_super_layout(stat->iobuf, static_cast<int64_t>(offset), device_end, &r.why);
  return r;
}

// The line for a bad replica; one whose layout is refused names the rule it broke.
void print_entry(const char *entry, uint64_t offset, const replica_status &r) {
  if (r.status == ZDM_SUPER_ERROR_LAYOUT)
    zdm_print("entry: %s, result: %s, offset: %lu, layout: %s", entry, status_name(r), offset, r.why.c_str());
  else if (r.status != ZDM_METADATA_GOOD)
    zdm_print("entry: %s, result: %s, offset: %lu", entry, status_name(r), offset);
}
}  // namespace

void zdm_scan_super(task_stat *stat) {
  zdm_print("Scanning zdm superblock ...... ");
  uint64_t device_end = 0;
  if (!volume_device_end(stat, &device_end)) return;

  replica_status a, b;
  int result = ZDM_RESULT_GOOD;
  // A replica may be caught half-written by a running instance: look again before judging,
  // unless the device itself failed.
  for (int pass = 0; pass < 3; ++pass) {
    a = check_replica(stat, zdm_layout::kSuperOffsetA, device_end);
    b = check_replica(stat, zdm_layout::kSuperOffsetB, device_end);
    result = zdm_get_result(a.status, b.status);
    if (result == ZDM_RESULT_GOOD || a.status == ZDM_METADATA_ERROR_IO || b.status == ZDM_METADATA_ERROR_IO) break;
  }

  print_entry("super_a", zdm_layout::kSuperOffsetA, a);
  print_entry("super_b", zdm_layout::kSuperOffsetB, b);
  zdm_print("Scanned zdm superblock rep_A:%s, rep_B:%s, result:%s", status_name(a), status_name(b), res_str[result]);
  stat->error = result;
}

void zdm_scan_super_handler(void *arg) {
  zdm_scan_super(static_cast<task_stat *>(arg));
  zdm_task_done();
}

void zdm_dump_super(void *arg) {
  task_stat *stat = static_cast<task_stat *>(arg);
  zdm_sb_t sb{};
  int rc = zdm_sb_load(&sb);
  if (rc < 0) {
    zdm_print("Load superblock failed, please repair superblock first");
    stat->error = -rc;
    zdm_task_done();
    return;
  }
  const zdm_sb_ondisk_t &d = sb.zdm_disk_sb;
  char uuid[37];
  uuid_unparse_lower(d.s_uuid, uuid);
  auto when = [](uint64_t ns) { return time2str_nsec(ns / 1000000000ull, ns % 1000000000ull); };

  zdm_print_meta_head(d.s_header, checksum_digits::hexadecimal);
  zdm_print("[====================data=====================");
  zdm_print("s_uuid:              %s", uuid);
  zdm_print("s_state:             %lu", d.s_state);
  zdm_print("s_block_size:        %lu", d.s_block_size);
  zdm_print("s_blocks_count:      %lu", d.s_blocks_count);
  zdm_print("s_first_inode_block: %lu", d.s_first_inode_block);
  zdm_print("s_inode_blocks:      %lu", d.s_inode_blocks);
  zdm_print("s_first_bitmap_block:%lu", d.s_first_bitmap_block);
  zdm_print("s_bitmap_blocks:     %lu", d.s_bitmap_blocks);
  zdm_print("s_first_data_block:  %lu", d.s_first_data_block);
  zdm_print("s_inode_size:        %lu", d.s_inode_size);
  zdm_print("s_inode_max_count:   %lu", d.s_inode_max_count);
  zdm_print("s_inode_active_group:%lu", d.s_inode_active_group);
  zdm_print("s_inode_per_group:   %lu", d.s_inode_per_group);
  zdm_print("s_inode_max_group:   %lu", d.s_inode_max_group);
  zdm_print("s_ts_format:         %s", when(d.s_ts_format));
  zdm_print("s_ts_fsck:           %s", when(d.s_ts_fsck));
  zdm_print("s_ts_modify:         %s", when(d.s_ts_modify));
  zdm_print("s_fsck_interval:     %lu", d.s_fsck_interval);
  zdm_print("s_crash_count:       %lu", d.s_crash_count);
  zdm_print("s_crash_limit:       %lu", d.s_crash_limit);
  zdm_print("[====================end=====================");
  zdm_sb_destroy(&sb);
  zdm_task_done();
}

void zdm_backup_super(void *arg) {
  task_stat *stat = static_cast<task_stat *>(arg);
  zdm_backup *backup = zdm_prepare_backup(stat, "super", 0, 1 << zdm_layout::kBlockShift);
  if (!backup) {
    stat->error = 5;
    zdm_task_done();
    return;
  }
  zdm_print("Backuping zdm superblock ...... ");
  int skipped = 0;
  if (zdm_backup_area_skipped(backup, zdm_layout::kSuperOffsetA, zdm_layout::kSuperOffsetA, zdm_layout::kBlockSize)) {
    zdm_print("Skipped superblock rep_A at offset:%lu, size: %lu", zdm_layout::kSuperOffsetA, zdm_layout::kBlockSize);
    ++skipped;
  }
  if (zdm_backup_area_skipped(backup, zdm_layout::kSuperOffsetB, zdm_layout::kSuperOffsetB, zdm_layout::kBlockSize)) {
    zdm_print("Skipped superblock rep_B at offset:%lu, size: %lu", zdm_layout::kSuperOffsetB, zdm_layout::kBlockSize);
    ++skipped;
  }
  zdm_finish_backup(stat, backup, skipped);
  zdm_task_done();
}

namespace {
// A rebuilt superblock image, zero beyond the record.
struct sb_image {
  void *block = nullptr;
  bool allocate() {
    int rc = posix_memalign(&block, zdm_layout::kBlockSize, zdm_layout::kBlockSize);
    if (rc != 0) {
      block = nullptr;
      zdm_log(LOG_LEVEL_ERROR, "allocate buffer failed: %d(%s)", rc, strerror(rc));
      return false;
    }
    memset(block, 0, zdm_layout::kBlockSize);
    return true;
  }
  ~sb_image() { free(block); }
};
}  // namespace

int zdm_repair_super_from_src(task_stat *stat, const char *src) {
  zdm_print("Repairing superblock by src:%s ......", src);
  sb_image image;
  char *text = nullptr;
  // Through the default engine, also when it is read-only (the whole-metadata repair): only the
  // rebuild from a running instance writes through an engine of its own.
  bool ok = image.allocate() && (text = load_file(src)) != nullptr && zdm_fill_sb_from_json(image.block, text) == 0 &&
            zdm_write_super_replicas(stat, ioengine_get_default(), 0, image.block);
  free(text);
  if (ok) {
    zdm_print("repair superblock by src:%s done", src);
    return 0;
  }
  zdm_print("repair superblock by src:%s failed", src);
  return ZDM_RESULT_REPAIR_FAILED;
}

namespace {
bool rebuild_from_instance(task_stat *stat, int32_t pid, void *image) {
  unsigned char uuid[16];
  if (get_super_uuid_by_pid(uuid, pid) != 0) {
    zdm_print("get zdm uuid from pid %d failed", pid);
    return false;
  }
  // The instance must be the one serving this device: its superblock UUID is the digest of
  // the device path.
  MD5Context md5;
  unsigned char digest[16];
  MD5Init(&md5);
  MD5Update(&md5, stat->args.path, strlen(stat->args.path));
  MD5Final(digest, &md5);
  if (memcmp(digest, uuid, sizeof digest) != 0) {
    zdm_print("zdm uuid is not the md5 of path:%s, please check the pid %d", stat->args.path, pid);
    return false;
  }

  constexpr size_t kAnswerMax = 4096;
  char *answer = static_cast<char *>(malloc(kAnswerMax + 1));
  if (!answer) {
    zdm_log(LOG_LEVEL_ERROR, "allocate buffer failed: %d(%s)", ENOMEM, strerror(ENOMEM));
    return false;
  }
  long count = zdm_super_info_json(answer, kAnswerMax, pid);
  bool ok = count >= 0;
  if (ok) {
    answer[count] = '\0';
    zdm_log(LOG_LEVEL_INFO, "ret:%ld\n %s", count, answer);
    ok = zdm_fill_sb_from_json(image, answer) == 0;
  }
  free(answer);
  return ok;
}

// On a read-only default engine (the whole-metadata repair) through an engine of our own.
bool write_rebuilt_image(task_stat *stat, const void *image) {
  device_writer writer;
  return writer.open(stat) && zdm_write_super_replicas(stat, writer.engine(), writer.shift(), image);
}
}  // namespace

int zdm_repair_super_from_pid(task_stat *stat, int32_t pid) {
  zdm_print("Repairing superblock by pid:%d ......", pid);
  sb_image image;
  bool ok = image.allocate() && rebuild_from_instance(stat, pid, image.block) && write_rebuilt_image(stat, image.block);
  if (ok) {
    zdm_print("repair superblock by pid:%d done", pid);
    return 0;
  }
  zdm_print("repair superblock by pid:%d failed", pid);
  return ZDM_RESULT_REPAIR_FAILED;
}

void zdm_repair_super(task_stat *stat) {
  // The process id is checked before anything is read; it only ever reaches the debug tool
  // as a number, and only as a real process id.
  uint64_t pid = 0;
  int rc = parse_option_ulong(stat->args.option, "pid", &pid);
  if (rc == -22) {
    stat->error = 22;
    return;
  }
  bool have_pid = rc == 0;
  if (have_pid && (pid < 1 || pid > INT32_MAX)) {
    char *text = nullptr;
    parse_option(stat->args.option, "pid", &text);
    zdm_print("Invalid pid: %s", text ? text : "");
    free(text);
    stat->error = 22;
    return;
  }

  // The replicas' layouts and every write below are checked against the end of the device.
  uint64_t device_end = 0;
  if (!volume_device_end(stat, &device_end)) return;

  const replica_status a = check_replica(stat, zdm_layout::kSuperOffsetA, device_end);
  const replica_status b = check_replica(stat, zdm_layout::kSuperOffsetB, device_end);
  // A replica that passes its check but not the layout's is mended like a damaged one; say why.
  if (a.status == ZDM_SUPER_ERROR_LAYOUT) print_entry("super_a", zdm_layout::kSuperOffsetA, a);
  if (b.status == ZDM_SUPER_ERROR_LAYOUT) print_entry("super_b", zdm_layout::kSuperOffsetB, b);
  int result = zdm_get_result(a.status, b.status);
  if (result == ZDM_RESULT_GOOD) {
    zdm_print("Superblock is good and needs no repairment");
    return;
  }

  int outcome;
  char *src = nullptr;
  if (parse_option(stat->args.option, "src", &src) == 1) {
    outcome = zdm_repair_super_from_src(stat, src);
  } else if (have_pid) {
    outcome = zdm_repair_super_from_pid(stat, static_cast<int32_t>(pid));
  } else if (result == ZDM_RESULT_CANNOT_REPAIR) {
    zdm_print("Superblock is impossible to repair, god bless you");
    outcome = ZDM_RESULT_CANNOT_REPAIR;
  } else {
    zdm_print("Repairing zdm superblock ...... ");
    if (a.status != ZDM_METADATA_GOOD)
      outcome = zdm_repair_from_ab(zdm_layout::kSuperOffsetB, zdm_layout::kSuperOffsetA, kSuperReplicas[0].name);
    else
      outcome = zdm_repair_from_ab(zdm_layout::kSuperOffsetA, zdm_layout::kSuperOffsetB, kSuperReplicas[1].name);
    if (outcome == 0)
      zdm_print("Done");
    else
      zdm_print("Failed");
  }
  free(src);
  if (outcome != 0) stat->error = 5;
}

void zdm_repair_super_handler(void *arg) {
  zdm_repair_super(static_cast<task_stat *>(arg));
  zdm_task_done();
}
