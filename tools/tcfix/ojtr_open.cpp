#include "ojtr_open.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int ojtr_open_file(const char *path, int flags, uint32_t kinds, bool *other_kind)
{
    *other_kind = false;
    int fd = open(path, flags | O_NONBLOCK);
    if (fd < 0)
        return -errno;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = -errno;
    } else if (!((S_ISREG(st.st_mode) && (kinds & OJTR_FILE_REGULAR) != 0) ||
                 (S_ISBLK(st.st_mode) && (kinds & OJTR_FILE_BLOCK) != 0))) {
        *other_kind = true;
        err = -EINVAL;
    } else {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
            err = -errno;
    }
    if (err < 0) {
        close(fd);
        return err;
    }
    return fd;
}

int ojtr_device_size(int fd, uint64_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -errno;
    if (S_ISREG(st.st_mode)) {
        *size = static_cast<uint64_t>(st.st_size);
        return 0;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            return -errno;
        *size = bytes;
        return 0;
    }
    return -EINVAL;
}
