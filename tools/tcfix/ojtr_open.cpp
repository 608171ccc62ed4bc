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

int ojtr_hold_standard_fds()
{
    // A descriptor that whoever started us left closed would be handed to the next file we
    // open (the log, the device, the output file), and what we print on standard output or
    // standard error would go into that file. So each closed one is taken by /dev/null
    // before anything else is opened, in the direction that keeps it useless: standard input
    // write-only (reads fail), standard output and standard error read-only (writes fail with
    // EBADF, so output to a closed standard output is still noticed as lost). No close-on-exec:
    // they stand for the standard descriptors.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The ones below are open, so this is the lowest free descriptor.
        int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held < 0)
            return -errno;
        if (held != fd) {
            close(held);
            return -EBADF;
        }
    }
    return 0;
}
