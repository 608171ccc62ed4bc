// The inode table target's writing actions: repair of broken replicas (from the good twin or
// through a running instance) and the operator-confirmed reset of one inode to free.
#include <uuid/uuid.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "device_write.h"
#include "itable.h"
#include "output.h"
#include "repair.h"
#include "zdm/hash.h"
#include "zdm/ioengine.h"

namespace {
// How a refused write names the inode it was for.
std::string inode_name(uint64_t ino) { return "inode ino:" + std::to_string(ino); }

// After a copy, the written replica must now pass the same check as its source did.
bool copy_replica(task_stat *stat, uint64_t ino, uint64_t source, uint64_t destination) {
  if (zdm_repair_from_ab(static_cast<int64_t>(source), static_cast<int64_t>(destination), inode_name(ino).c_str()) != 0)
    return false;
  if (zdm_verify_meta_head(stat, static_cast<int64_t>(destination), ZDM_INODE_MAGIC) == ZDM_METADATA_GOOD) return true;
  zdm_log(LOG_LEVEL_ERROR, "inode replica written at %lu does not read back", destination);
  return false;
}
}  // namespace

int zdm_repair_inode(task_stat *stat, uint64_t ino, uint64_t table_start, uint64_t inode_size, uint64_t pid) {
  uint64_t rep_a, rep_b, device_end = 0;
  if (!volume_device_end(stat, &device_end) ||
      !itable_replica_offsets(itable_geometry{table_start, inode_size, 0, device_end}, ino, &rep_a, &rep_b)) {
    // Never write past the device, or at an offset that wrapped around.
    zdm_log(LOG_LEVEL_ERROR, "inode %lu lies beyond the addressable range", ino);
    return ZDM_RESULT_REPAIR_FAILED;
  }
  int status_a = zdm_verify_meta_head(stat, static_cast<int64_t>(rep_a), ZDM_INODE_MAGIC);
  int status_b = zdm_verify_meta_head(stat, static_cast<int64_t>(rep_b), ZDM_INODE_MAGIC);
  int result = zdm_get_result(status_a, status_b);
  if (result == ZDM_RESULT_GOOD) return ZDM_RESULT_GOOD;

  zdm_print("Repairing ino:%lu at %lu ...... ", ino, rep_a);
  bool done;
  if (pid != ZDM_NO_PID) {
    // The instance rewrites the inode itself, whichever replicas are bad. Only a real process
    // id is ever handed on.
    done = pid >= 1 && pid <= INT32_MAX && zdm_repair_inode_from_pid(ino, static_cast<int>(pid)) == 0;
  } else if (result == ZDM_RESULT_CANNOT_REPAIR) {
    zdm_print("Skipped ino:%lu at %lu", ino, rep_a);
    return ZDM_RESULT_CANNOT_REPAIR;
  } else if (status_a == ZDM_METADATA_GOOD) {
    done = copy_replica(stat, ino, rep_a, rep_b);
  } else {
    done = copy_replica(stat, ino, rep_b, rep_a);
  }
  zdm_print("Repair ino:%lu at %lu %s", ino, rep_a, done ? "Done" : "Failed");
  return done ? ZDM_RESULT_REPAIR_SUCCEED : ZDM_RESULT_REPAIR_FAILED;
}

void zdm_repair_itable(const zdm_sb_ondisk_t *dsb, task_stat *stat) {
  uint64_t ino = 0;
  int rc = parse_option_ulong(stat->args.option, "ino", &ino);
  if (rc == -22) {
    stat->error = 22;
    return;
  }
  const bool one = rc == 0;

  uint64_t pid = ZDM_NO_PID;
  rc = parse_option_ulong(stat->args.option, "pid", &pid);
  if (rc == -22) {
    stat->error = 22;
    return;
  }
  if (rc == 0 && (pid < 1 || pid > INT32_MAX)) {
    // Narrowed to 32 bits, such a number could name some other process.
    char *text = nullptr;
    parse_option(stat->args.option, "pid", &text);
    zdm_print("Invalid pid: %s", text ? text : "");
    free(text);
    stat->error = 22;
    return;
  }

  volume_layout layout;
  if (!volume_layout_check(stat, *dsb, &layout)) return;
  const itable_geometry &geo = layout.itable;

  if (pid != ZDM_NO_PID) {
    // The instance must serve this very file system before it is asked to rewrite anything.
    unsigned char uuid[16];
    if (get_super_uuid_by_pid(uuid, static_cast<int>(pid)) != 0) {
      zdm_print("get zdm uuid from pid %lu failed", pid);
      stat->error = 22;
      return;
    }
    if (uuid_compare(uuid, dsb->s_uuid) != 0) {
      zdm_print("zdm uuid is not equal, please check the pid %lu", pid);
      stat->error = 22;
      return;
    }
  }

  if (one && ino >= geo.count) {
    zdm_print("Invalid ino: %ld", static_cast<int64_t>(ino));
    stat->error = 22;
    return;
  }
  const uint64_t first = one ? ino : 0;
  const uint64_t end = one ? ino + 1 : geo.count;

  zdm_print("Repairing zdm itable ...... ");
  uint64_t success = 0, failed = 0, skipped = 0;
  for (uint64_t n = first; n < end; ++n) {
    switch (zdm_repair_inode(stat, n, geo.start, geo.inode_size, pid)) {
      case ZDM_RESULT_CANNOT_REPAIR: ++skipped; break;
      case ZDM_RESULT_REPAIR_SUCCEED: ++success; break;
      case ZDM_RESULT_REPAIR_FAILED:
        ++failed;
        stat->error = 5;
        break;
      default: break;
    }
  }
  zdm_print("%lu success, %lu failed, %lu skipped", success, failed, skipped);
}

void zdm_repair_itable_handler(void *arg) {
  task_stat *stat = static_cast<task_stat *>(arg);
  {
    task_superblock sb;
    if (sb.load(stat, 0)) zdm_repair_itable(&sb.disk(), stat);
  }
  zdm_task_done();
}

int zdm_reset_inode(task_stat *stat, uint64_t ino, uint64_t offset) {
  char *block = static_cast<char *>(stat->iobuf);
  zdm_inode_ondisk_t *inode = reinterpret_cast<zdm_inode_ondisk_t *>(block);
  ioengine *engine = ioengine_get_default();

  int rc = ioengine_co_preadn(engine, block, zdm_layout::kBlockSize, offset);
  if (rc < 0) {
    zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", static_cast<int64_t>(offset), rc, strerror(-rc));
    // Nothing was read: name the inode asked for, not what the buffer held before.
    zdm_print("set inode->i_state to ZDM_I_FREE, ino:%lu, gfid:%s, off:%lu, ret:%d", ino, "", offset, rc);
    return rc;
  }

  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  char gfid[37];
  uuid_unparse_lower(inode->i_uuid, gfid);

  // Only the state, the deletion time and the checksum change; the rest stays as read.
  inode->i_state = ZDM_I_FREE;
  inode->i_dtime = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
  inode->i_header.checksum = xxhash_64(block + 8, zdm_layout::kBlockSize - 8);

  printf("Are you sure to force delete inode %s at %lu ? [yes|no] ", gfid, offset);
  fflush(stdout);
  char answer[8];
  itable_read_answer(stdin, answer);
  if (!itable_reset_confirmed(answer)) {
    zdm_print("write inode %s at %ld aborted", gfid, static_cast<int64_t>(offset));
    return 0;
  }

  rc = zdm_device_write(engine, inode_name(ino).c_str(), block, zdm_layout::kBlockSize, offset);
  if (rc < 0)
    zdm_log(LOG_LEVEL_ERROR, "write metadata at %ld failed: %d(%s)", static_cast<int64_t>(offset), rc, strerror(-rc));
  uint64_t i_no = inode->i_no;
  zdm_print("set inode->i_state to ZDM_I_FREE, ino:%lu, gfid:%s, off:%lu, ret:%d", i_no, gfid, offset, rc);
  return rc;
}

namespace {
void reset_itable(task_stat *stat) {
  uint64_t ino = 0;
  if (!itable_required_ino(stat, &ino)) return;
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
  // Each replica is asked for on its own; a failure on A leaves B untouched.
  if (zdm_reset_inode(stat, ino, rep_a) < 0 || zdm_reset_inode(stat, ino, rep_b) < 0) stat->error = 5;
}
}  // namespace

void zdm_reset_itable(void *arg) {
  reset_itable(static_cast<task_stat *>(arg));
  zdm_task_done();
}
