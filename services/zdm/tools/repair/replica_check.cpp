// Checks of a metadata head, the verdict for a pair of replicas and the copy of a good
// replica over a bad one.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device_write.h"
#include "output.h"
#include "repair.h"
#include "zdm/hash.h"
#include "zdm/ioengine.h"

// Both tables are indexed by value: err_str by the ZDM_METADATA_* statuses and res_str by the
// ZDM_RESULT_* results, so their order must follow those enums.
const char *const err_str[5] = {"OK", "ERROR_IO", "ERROR_MAGIC", "ERROR_LENGTH", "ERROR_CHECKSUM"};
const char *const res_str[5] = {"Good", "Bad and needs repair", "Bad and cannot repair", "Repair failed",
                                "Repair succeed"};

// The checks run in a fixed order (magic, then length, then checksum), and the first one that
// fails decides the status.
int zdm_check_meta_block(const void *data, int64_t offset, const char magic[8]) {
  const char *block = static_cast<const char *>(data);
  meta_head_t head;
  // The head is copied out so that its fields can be read whatever the alignment of `data`.
  memcpy(&head, block, sizeof head);
  if (memcmp(head.magic, magic, sizeof head.magic) != 0) {
    uint64_t found;
    // A wrong magic is logged as the raw 8 bytes read as one integer. The expected magic is copied
    // into a zeroed 9-byte buffer so that %s finds a terminator.
    memcpy(&found, head.magic, sizeof found);
    char expected[9] = {};
    memcpy(expected, magic, 8);
    zdm_log(LOG_LEVEL_ERROR, "error magic at %ld: 0x%lx (expected:%s)", offset, found, expected);
    return ZDM_METADATA_ERROR_MAGIC;
  }
  if (head.length != zdm_layout::kMetaLength) {
    zdm_log(LOG_LEVEL_ERROR, "error length at %ld: %lx (expected:%lx)", offset, head.length,
            zdm_layout::kMetaLength);
    return ZDM_METADATA_ERROR_LENGTH;
  }
  // The checksum covers every byte of the block after the first 8.
  uint64_t computed = xxhash_64(block + 8, zdm_layout::kBlockSize - 8);
  if (head.checksum != computed) {
    zdm_log(LOG_LEVEL_ERROR, "error checksum at %ld: %lx (expected:%lx)", offset, head.checksum, computed);
    return ZDM_METADATA_ERROR_CHECKSUM;
  }
  return ZDM_METADATA_GOOD;
}

// The block is read into the run's I/O buffer, replacing what was there. A caller can go on
// inspecting it there after a GOOD status, as the superblock layout check does.
int zdm_verify_meta_head(task_stat *stat, int64_t offset, const char magic[8]) {
  char *block = static_cast<char *>(stat->iobuf);
  int rc = ioengine_co_preadn(ioengine_get_default(), block, zdm_layout::kBlockSize, static_cast<uint64_t>(offset));
  if (rc < 0) {
    zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", offset, rc, strerror(-rc));
    return ZDM_METADATA_ERROR_IO;
  }
  return zdm_check_meta_block(block, offset, magic);
}

// Example: GOOD with CHECKSUM gives NEED_REPAIR, since one twin can mend the other. IO with MAGIC
// gives CANNOT_REPAIR.
int zdm_get_result(int status_a, int status_b) {
  if (status_a == ZDM_METADATA_GOOD && status_b == ZDM_METADATA_GOOD) return ZDM_RESULT_GOOD;
  if (status_a != ZDM_METADATA_GOOD && status_b != ZDM_METADATA_GOOD) return ZDM_RESULT_CANNOT_REPAIR;
  return ZDM_RESULT_NEED_REPAIR;
}

int zdm_repair_from_ab(int64_t source, int64_t destination, const char *what) {
  const int64_t size = static_cast<int64_t>(zdm_layout::kBlockSize);
  // Offsets come from the device (an inode size on disk below 4096, say): refuse, do not abort.
  if (source - destination < size && destination - source < size) {
    zdm_log(LOG_LEVEL_ERROR, "copy %ld from %ld to %ld refused: the blocks overlap", size, source, destination);
    return ZDM_RESULT_REPAIR_FAILED;
  }
  zdm_log(LOG_LEVEL_INFO, "copy %lu from %ld to %ld", zdm_layout::kBlockSize, source, destination);

  void *buf = nullptr;
  // The copy uses its own block-aligned buffer, so the run's I/O buffer is left as it was.
  int rc = posix_memalign(&buf, zdm_layout::kBlockSize, zdm_layout::kBlockSize);
  if (rc != 0) {
    zdm_log(LOG_LEVEL_ERROR, "allocate buffer failed: %d(%s)", rc, strerror(rc));
    return ZDM_RESULT_REPAIR_FAILED;
  }
  // A result of 0 (equal to ZDM_RESULT_GOOD) means the block was copied, and callers test it
  // against 0.
  int result = 0;
  rc = ioengine_co_preadn(ioengine_get_default(), buf, zdm_layout::kBlockSize, static_cast<uint64_t>(source));
  if (rc < 0) {
    zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", source, rc, strerror(-rc));
    result = ZDM_RESULT_REPAIR_FAILED;
  } else {
    // `what` names the block in the line that zdm_device_write prints when it refuses a write past
    // the device's end.
    rc = zdm_device_write(ioengine_get_default(), what, buf, zdm_layout::kBlockSize,
                          static_cast<uint64_t>(destination));
    if (rc < 0) {
      zdm_log(LOG_LEVEL_ERROR, "write metadata at %ld failed: %d(%s)", destination, rc, strerror(-rc));
      result = ZDM_RESULT_REPAIR_FAILED;
    }
  }
  // After a successful allocation, the buffer is freed on every path, whether the read or the
  // write failed.
  free(buf);
  return result;
}
