/* Preloaded into tcfix by the tests of closed standard descriptors: opening the
 * path named by FAIL_OPEN fails with EACCES, as on a system whose /dev/null is
 * missing or not readable; every other open goes through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

static int refused(const char *path)
{
    const char *fail = getenv("FAIL_OPEN");
    return fail != NULL && *fail != '\0' && path != NULL && strcmp(path, fail) == 0;
}

/* Refuses the chosen path, or hands the call to the C library's own `name`. */
static int open_as(const char *name, const char *path, int flags, va_list ap)
{
    if (refused(path)) {
        errno = EACCES;
        return -1;
    }
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = va_arg(ap, mode_t);
    int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
    return real(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_as("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_as("open64", path, flags, ap);
    va_end(ap);
    return fd;
}
