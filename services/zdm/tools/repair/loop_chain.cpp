#include "loop_chain.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
// The kernel refuses loops among loop devices; this only bounds a walk that meets a strange one.
constexpr int kMaxDepth = 16;

std::string number_text(dev_t rdev) { return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)); }

// `fd`, just opened by a name that was to hold a node of the block device `rdev`, if it is one;
// otherwise -1, and `fd` closed: a node swapped since it was looked at is not asked.
int keep_if_node(int fd, dev_t rdev) {
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != rdev)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A node of `rdev` among the entries of `folder`, opened read-only without waiting; -1 if none.
int open_node_in(const char *folder, dev_t rdev) {
  DIR *d = opendir(folder);
  if (!d) return -1;
  int found = -1;
  while (found < 0) {
    const struct dirent *e = readdir(d);
    if (!e) break;
    if (e->d_type != DT_BLK && e->d_type != DT_UNKNOWN) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != rdev)
      continue;
    found = keep_if_node(openat(dirfd(d), e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC), rdev);
  }
  closedir(d);
  return found;
}

int open_node(dev_t rdev, const char *folder) {
  const int fd = keep_if_node(open(("/dev/block/" + number_text(rdev)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), rdev);
  if (fd >= 0) return fd;
  const int found = open_node_in("/dev", rdev);
  if (found >= 0 || strcmp(folder, "/dev") == 0) return found;
  return open_node_in(folder, rdev);
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The whole disk of a partition, from sysfs; 0 when sysfs cannot tell.
dev_t whole_disk_of(const std::string &sys) {
  FILE *f = fopen((sys + "/../dev").c_str(), "re");
  if (!f) return 0;
  unsigned ma = 0, mi = 0;
  const bool read = fscanf(f, "%u:%u", &ma, &mi) == 2;
  fclose(f);
  return read ? makedev(ma, mi) : 0;
}

zdm_under under_open(const struct stat &there, int fd, const char *folder, int depth);

// The same for a device known only by its number.
zdm_under under_number(const struct stat &there, dev_t rdev, const char *folder, int depth) {
  if (S_ISBLK(there.st_mode) && there.st_rdev == rdev) return zdm_under::YES;
  // Where sysfs is there, it tells a device that is no loop device (nor a partition of one)
  // without opening it.
  const std::string sys = "/sys/dev/block/" + number_text(rdev);
  const bool known = exists(sys);
  const bool partition = known && exists(sys + "/partition");
  if (known && !exists(sys + (partition ? "/../loop" : "/loop"))) return zdm_under::NO;
  int fd = open_node(rdev, folder);
  if (fd < 0 && partition) {
    // The loop device answers for its partitions: the whole disk's node will do.
    const dev_t whole = whole_disk_of(sys);
    if (whole != 0) fd = open_node(whole, folder);
  }
  if (fd < 0) return zdm_under::UNKNOWN;
  return under_open(there, fd, folder, depth);
}

// Takes `fd` and closes it.
zdm_under under_open(const struct stat &there, int fd, const char *folder, int depth) {
  struct loop_info64 info {};
  const bool loop = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  close(fd);
  if (!loop) return zdm_under::NO;  // no loop device, or one with nothing behind it
  if (info.lo_device == there.st_dev && info.lo_inode == there.st_ino) return zdm_under::YES;
  if (info.lo_rdevice == 0) return zdm_under::NO;  // an image file, and not this one
  if (depth >= kMaxDepth) return zdm_under::UNKNOWN;
  return under_number(there, static_cast<dev_t>(info.lo_rdevice), folder, depth + 1);
}
}  // namespace

zdm_under zdm_lies_under(const struct stat &there, const char *device) {
  const int fd = open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return zdm_under::NO;
  std::string folder(device);
  const size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  return under_open(there, fd, folder.c_str(), 0);
}
