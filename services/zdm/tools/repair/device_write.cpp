// The one way to the device for a write, with its check against the device's end.
#include "device_write.h"

#include <fcntl.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../evdriver_env.h"
#include "output.h"
#include "repair.h"
#include "volume_layout.h"
#include "zdm/ioengine.h"

bool zdm_device_write_fits(ioengine *engine, const char *what, uint64_t offset, uint64_t length) {
  measured_device_size device{};
  if (!volume_measured_device(&device)) {
    // Every task that writes measures the device first; without a size nothing is written.
    assert(!"zdm_device_write_fits: the device was not measured");
    zdm_print("Refused to write %s at offset:%lu, size: %lu: the size of the device is not known", what, offset,
              length);
    return false;
  }
  const char *path = ioengine_get_path(engine);
  if (!path || strcmp(path, device.path) != 0) {
    assert(!"zdm_device_write_fits: an engine on another path");
    zdm_print("Refused to write %s at offset:%lu, size: %lu: %s is not the device %s", what, offset, length,
              path ? path : "(none)", device.path);
    return false;
  }
  // The default engine may show the device from the pblk view's start on; an engine of our
  // own on the same path shows it from byte 0, and its callers have added that start already.
  const uint64_t start = engine == ioengine_get_default() ? device.view_start : 0;
  uint64_t at = 0, end = 0;
  const bool wrapped = __builtin_add_overflow(offset, start, &at) || __builtin_add_overflow(at, length, &end);
  if (!wrapped && end <= device.bytes) return true;
  zdm_print("Refused to write %s at offset:%lu, size: %lu: past the end of %s (%lu bytes)", what, wrapped ? offset : at,
            length, device.path, device.bytes);
  return false;
}

int zdm_device_write(ioengine *engine, const char *what, const void *buf, uint64_t length, uint64_t offset) {
  if (!zdm_device_write_fits(engine, what, offset, length)) return -ENOSPC;
  return ioengine_co_pwriten(engine, buf, length, offset);
}

bool zdm_super_replicas_fit(ioengine *engine, uint64_t shift) {
  for (const super_replica &replica : kSuperReplicas)
    if (!zdm_device_write_fits(engine, replica.name, replica.offset + shift, zdm_layout::kBlockSize)) return false;
  return true;
}

bool zdm_write_super_replicas(task_stat *stat, ioengine *engine, uint64_t shift, const void *image) {
  if (!zdm_super_replicas_fit(engine, shift)) return false;
  // A superblock that this program itself would refuse on reading is never written: over a
  // sound replica it would leave none, and every area target would refuse the volume.
  uint64_t device_end = 0;
  if (!volume_device_end(stat, &device_end)) return false;
  std::string why;
  const int status = zdm_check_super_block(image, 0, device_end, &why);
  if (status == ZDM_SUPER_ERROR_LAYOUT) {
    zdm_print("Refused to write superblock: layout: %s", why.c_str());
    return false;
  }
  if (status != ZDM_METADATA_GOOD) {
    // A head that the source gave wrongly (its length, say): the log names the check it failed.
    zdm_log(LOG_LEVEL_ERROR, "Refused to write superblock: %s", zdm_super_status_name(status));
    return false;
  }

  void *check = nullptr;
  if (posix_memalign(&check, zdm_layout::kBlockSize, zdm_layout::kBlockSize) != 0) {
    zdm_log(LOG_LEVEL_ERROR, "allocate buffer failed: %d(%s)", ENOMEM, strerror(ENOMEM));
    return false;
  }
  bool ok = true;
  for (const super_replica &replica : kSuperReplicas) {
    const uint64_t at = replica.offset + shift;
    const int64_t offset = static_cast<int64_t>(at);
    int rc = zdm_device_write(engine, replica.name, image, zdm_layout::kBlockSize, at);
    if (rc < 0) {
      zdm_log(LOG_LEVEL_ERROR, "write metadata at %ld failed: %d(%s)", offset, rc, strerror(-rc));
      ok = false;
      continue;
    }
    rc = ioengine_co_preadn(engine, check, zdm_layout::kBlockSize, at);
    if (rc < 0) {
      zdm_log(LOG_LEVEL_ERROR, "read metadata at %ld failed: %d(%s)", offset, rc, strerror(-rc));
      ok = false;
    } else if (memcmp(check, image, zdm_layout::kBlockSize) != 0) {
      zdm_log(LOG_LEVEL_ERROR, "superblock written at %ld does not read back", offset);
      ok = false;
    }
  }
  free(check);
  return ok;
}

bool device_writer::open(task_stat *stat) {
  uint64_t device_end = 0;
  if (!volume_device_end(stat, &device_end)) return false;
  ioengine *dflt = ioengine_get_default();
  if ((ioengine_get_oflag(dflt) & O_ACCMODE) != O_RDONLY) {
    engine_ = dflt;
    return true;
  }
  engine_ = ioengine_init(&evdriver, "libaio", stat->args.path, O_RDWR | O_DIRECT);
  if (!engine_) {
    const int err = errno;
    zdm_print("ioengine_init failed: %s", stat->args.path);
    zdm_report_open_failure(stat->args.path, err);
    return false;
  }
  own_ = true;
  shift_ = strcmp(stat->args.ioengine, "pblk") == 0 ? zdm_layout::kPblkOffset : 0;
  return true;
}

device_writer::~device_writer() {
  if (own_) ioengine_fini(engine_);
}
