#include "ojtr_open.h"

#include <cerrno>
#include <fcntl.h>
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
