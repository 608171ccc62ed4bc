// Every write zdmfix makes on the device goes through here: superblock replicas, inode
// replicas and bitmap pages, through the default engine or through a repair's own engine.
// Each write is checked against the end of the device measured for the run (volume_layout.h)
// before it is handed to an engine: on a block device a write past the end fails half way, on
// an image file it would silently grow the file.
#pragma once

#include <cstdint>

#include "zdm/zdm_ondisk.h"

struct ioengine;
struct task_stat;

// True when `length` bytes at `offset` of `engine` lie inside the device. Otherwise prints
// "Refused to write <what> at offset:<device byte>, size: <length>: past the end of <path>
// (<bytes> bytes)" and returns false. `engine` is the default engine or one opened on the
// device path itself (a device_writer's).
bool zdm_device_write_fits(ioengine *engine, const char *what, uint64_t offset, uint64_t length);

// Writes `length` bytes of `buf` at `offset` of `engine` after that check: 0, -ENOSPC when the
// write was refused (nothing written), or the engine's negative error number.
int zdm_device_write(ioengine *engine, const char *what, const void *buf, uint64_t length, uint64_t offset);

// The two superblock replicas, as the refusals name them.
struct super_replica {
  const char *name;
  uint64_t offset;
};
inline constexpr super_replica kSuperReplicas[2] = {{"superblock rep_A", zdm_layout::kSuperOffsetA},
                                                    {"superblock rep_B", zdm_layout::kSuperOffsetB}};
// True when both replicas, each at its offset + `shift` of `engine`, lie inside the device;
// checked before either is written, so that A is not rewritten when B cannot be.
bool zdm_super_replicas_fit(ioengine *engine, uint64_t shift);

// Writes the 4096-byte superblock `image` over both replicas, each at its offset + `shift` of
// `engine`, and reads each back. Both replicas must lie inside the device
// (zdm_super_replicas_fit), and the image must pass the check a replica read from this device
// gets (zdm_check_super_block); otherwise nothing is written. A layout refused prints "Refused
// to write superblock: layout: <rule>"; a failed head check is logged. Once both checks pass
// both writes are made. True when both replicas on the device now hold the image.
bool zdm_write_super_replicas(task_stat *stat, ioengine *engine, uint64_t shift, const void *image);

// The engine a repair writes through: the default engine when it was opened for writing;
// otherwise (the whole-metadata repair opens it read-only) a "libaio" engine of the repair's
// own on the device path. That one sees the device from byte 0, so a "pblk" view's start is
// added to every offset written through it (`shift`).
class device_writer {
 public:
  device_writer() = default;
  device_writer(const device_writer &) = delete;
  device_writer &operator=(const device_writer &) = delete;
  ~device_writer();

  // Measures the device for the checks and picks or opens the engine. On failure prints why
  // ("ioengine_init failed: <path>" when the engine cannot be opened) and returns false.
  bool open(task_stat *stat);

  ioengine *engine() const { return engine_; }
  uint64_t shift() const { return shift_; }

 private:
  ioengine *engine_ = nullptr;
  uint64_t shift_ = 0;
  bool own_ = false;
};
