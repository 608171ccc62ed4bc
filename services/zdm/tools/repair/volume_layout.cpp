// The volume's layout from its superblock, checked before any area is touched, and the one
// place that turns block numbers into device offsets.
#include "volume_layout.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "output.h"
#include "repair.h"
#include "zdm/ioengine.h"

namespace {
constexpr uint64_t kPagesPerBlock = kVolumeBlock / zdm_layout::kBlockSize;  // 256

// An area in 1 MiB blocks: [first, end). Empty when end == first.
struct block_area {
  const char *name;
  uint64_t first;
  uint64_t end;
  bool empty() const { return end <= first; }
};

std::string text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The blocks of an area as the refusals show them: first and last, both included.
std::string blocks_of(const block_area &a) { return text("blocks %lu-%lu", a.first, a.end - 1); }

// The run's device, measured once: later checks of the same run see the same size.
struct measured_device {
  std::string path;
  std::string engine;
  uint64_t bytes = 0;       // the whole path
  uint64_t view_start = 0;  // device byte of the default engine's offset 0
  uint64_t end = 0;         // bytes the default engine reaches
  bool known = false;
} g_device;

// Size in bytes of the file or block device at `path`; negative error number on failure.
int device_bytes(const char *path, uint64_t *bytes) {
  // Not blocking: the path is only looked at, whatever kind of file it turns out to be.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st {};
  int rc = 0;
  if (fstat(fd, &st) != 0) {
    rc = -errno;
  } else if (S_ISREG(st.st_mode)) {
    *bytes = static_cast<uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    if (ioctl(fd, BLKGETSIZE64, bytes) != 0) rc = -errno;
  } else {
    rc = -ENOTBLK;
  }
  close(fd);
  return rc;
}
}  // namespace

bool volume_layout_of(const zdm_sb_ondisk_t &sb, uint64_t device_end, volume_layout *layout, std::string *why) {
  const uint64_t size = sb.s_inode_size;
  // Replicas are 4096-byte blocks read and written with direct I/O: smaller inodes would make
  // the two replicas overlap, others would not be aligned.
  if (size < zdm_layout::kBlockSize) {
    *why = text("s_inode_size %lu is below %lu", size, zdm_layout::kBlockSize);
    return false;
  }
  if (size % zdm_layout::kBlockSize != 0) {
    *why = text("s_inode_size %lu is not a multiple of %lu", size, zdm_layout::kBlockSize);
    return false;
  }

  uint64_t count = 0, table_bytes = 0;
  if (__builtin_mul_overflow(sb.s_inode_active_group, sb.s_inode_per_group, &count)) {
    *why = text("s_inode_active_group %lu x s_inode_per_group %lu inodes overflow 64 bits", sb.s_inode_active_group,
                sb.s_inode_per_group);
    return false;
  }
  if (__builtin_mul_overflow(count, size, &table_bytes) || __builtin_mul_overflow(table_bytes, 2, &table_bytes)) {
    *why = text("inode table of %lu inodes x 2 x s_inode_size %lu bytes overflows 64 bits", count, size);
    return false;
  }
  const uint64_t table_blocks = table_bytes / kVolumeBlock + (table_bytes % kVolumeBlock != 0);

  block_area super{"superblock replicas", 0, 1};
  block_area itable{"inode table", sb.s_first_inode_block, 0};
  block_area bitmap{"bitmap area", sb.s_first_bitmap_block, 0};
  block_area data{"data area", sb.s_first_data_block, sb.s_blocks_count};
  if (__builtin_add_overflow(itable.first, table_blocks, &itable.end)) {
    *why = text("s_first_inode_block %lu + %lu inode table blocks overflows 64 bits", itable.first, table_blocks);
    return false;
  }
  if (__builtin_add_overflow(bitmap.first, sb.s_bitmap_blocks, &bitmap.end)) {
    *why = text("s_first_bitmap_block %lu + s_bitmap_blocks %lu overflows 64 bits", bitmap.first, sb.s_bitmap_blocks);
    return false;
  }
  if (sb.s_first_data_block > sb.s_blocks_count) {
    *why = text("s_first_data_block %lu is past s_blocks_count %lu", sb.s_first_data_block, sb.s_blocks_count);
    return false;
  }

  // No area may lie over another one, the superblock replicas in block 0 included.
  const block_area *areas[] = {&super, &itable, &bitmap, &data};
  for (size_t j = 1; j < sizeof areas / sizeof areas[0]; ++j) {
    const block_area &a = *areas[j];
    if (a.empty()) continue;
    for (size_t i = 0; i < j; ++i) {
      const block_area &b = *areas[i];
      if (b.empty() || a.end <= b.first || b.end <= a.first) continue;
      *why = text("%s %s overlap the %s (%s)", a.name, blocks_of(a).c_str(), b.name, blocks_of(b).c_str());
      return false;
    }
  }

  // Either the superblock or the device is wrong: walking on would only read past the end,
  // or write there.
  const uint64_t device_blocks = device_end / kVolumeBlock;
  if (sb.s_blocks_count > device_blocks) {
    *why = text("s_blocks_count %lu is past the end of the device (%lu blocks)", sb.s_blocks_count, device_blocks);
    return false;
  }
  for (const block_area *a : areas) {
    if (a->empty() || a->end <= device_blocks) continue;
    *why = text("%s %s end past the end of the device (%lu blocks)", a->name, blocks_of(*a).c_str(), device_blocks);
    return false;
  }

  // Every area now ends below device_end, so none of these products or sums can wrap.
  layout->device_end = device_end;
  layout->itable = itable_geometry{itable.first * kVolumeBlock, size, count, device_end};
  layout->bitmap_start = bitmap.first * kVolumeBlock;
  layout->bitmap_pages = sb.s_bitmap_blocks * kPagesPerBlock;
  return true;
}

int zdm_check_super_block(const void *block, int64_t offset, uint64_t device_end, std::string *why) {
  const int status = zdm_check_meta_block(block, offset, ZDM_SB_MAGIC);
  if (status != ZDM_METADATA_GOOD) return status;
  return zdm_check_super_layout(block, offset, device_end, why);
}

int zdm_check_super_layout(const void *block, int64_t offset, uint64_t device_end, std::string *why) {
  zdm_sb_ondisk_t sb;
  memcpy(&sb, block, sizeof sb);
  volume_layout layout;
  if (volume_layout_of(sb, device_end, &layout, why)) return ZDM_METADATA_GOOD;
  zdm_log(LOG_LEVEL_ERROR, "error layout at %ld: %s", offset, why->c_str());
  return ZDM_SUPER_ERROR_LAYOUT;
}

const char *zdm_super_status_name(int status) {
  return status == ZDM_SUPER_ERROR_LAYOUT ? "ERROR_LAYOUT" : err_str[status];
}

bool volume_device_end(task_stat *stat, uint64_t *device_end) {
  ioengine *dflt = ioengine_get_default();
  const char *path = dflt ? ioengine_get_path(dflt) : "";
  const char *engine = stat->args.ioengine ? stat->args.ioengine : "";
  if (g_device.known && g_device.path == path && g_device.engine == engine) {
    *device_end = g_device.end;
    return true;
  }
  uint64_t bytes = 0;
  int rc = dflt ? device_bytes(path, &bytes) : -ENODEV;
  if (rc < 0) {
    zdm_print("get size of %s failed: %d(%s)", path, rc, strerror(-rc));
    stat->error = 5;
    return false;
  }
  // The "pblk" view starts at its offset: what lies before it is not the volume's.
  const uint64_t view_start = strcmp(engine, "pblk") == 0 ? zdm_layout::kPblkOffset : 0;
  const uint64_t end = bytes > view_start ? bytes - view_start : 0;
  g_device = measured_device{path, engine, bytes, view_start, end, true};
  *device_end = end;
  return true;
}

uint64_t volume_measured_end() { return g_device.known ? g_device.end : 0; }

bool volume_measured_device(measured_device_size *size) {
  if (!g_device.known) return false;
  *size = measured_device_size{g_device.path.c_str(), g_device.bytes, g_device.view_start};
  return true;
}

bool volume_layout_check(task_stat *stat, const zdm_sb_ondisk_t &sb, volume_layout *layout) {
  uint64_t device_end = 0;
  if (!volume_device_end(stat, &device_end)) return false;
  std::string why;
  if (volume_layout_of(sb, device_end, layout, &why)) return true;
  // The superblock target sees the same refusal in the replica and mends it.
  zdm_print("Invalid superblock layout: %s, please repair superblock first (-t super -a repair)", why.c_str());
  stat->error = EUCLEAN;
  return false;
}

bool volume_block_range(uint64_t device_end, uint64_t block, uint64_t within, uint64_t length, uint64_t *offset) {
  uint64_t start = 0, end = 0;
  if (__builtin_mul_overflow(block, kVolumeBlock, &start) || __builtin_add_overflow(start, within, &start) ||
      __builtin_add_overflow(start, length, &end) || end > device_end)
    return false;
  *offset = start;
  return true;
}

bool itable_replica_offsets(const itable_geometry &geo, uint64_t ino, uint64_t *rep_a, uint64_t *rep_b) {
  // The printed offsets follow the plain 64-bit sums even when the slot is out of reach.
  *rep_a = geo.start + 2 * ino * geo.inode_size;
  *rep_b = *rep_a + geo.inode_size;
  uint64_t pair = 0, rel = 0, start = 0, end = 0;
  return !__builtin_mul_overflow(geo.inode_size, 2, &pair) && !__builtin_mul_overflow(ino, pair, &rel) &&
         !__builtin_add_overflow(geo.start, rel, &start) && !__builtin_add_overflow(start, pair, &end) &&
         end <= geo.device_end;
}
