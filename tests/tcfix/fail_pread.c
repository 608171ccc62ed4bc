/* Preloaded into tcfix by the dump tests: a positioned read that touches one
 * of the byte ranges listed in FAIL_PREAD fails with EIO, as a bad sector of
 * a real device would. FAIL_PREAD holds "start-end" ranges (end exclusive,
 * decimal) joined by ","; reads elsewhere go through untouched. When
 * PREAD_LOG names a file, every positioned read appends one line
 * "offset length" to it, failed ones included. When THREADS_ALLOWED holds a
 * number n, thread creation fails with EAGAIN after the first n. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_RANGES 256

static struct {
    long long start, end;
} s_ranges[MAX_RANGES];
static int s_count;
static ssize_t (*s_real_pread64)(int, void *, size_t, off_t);
static pthread_once_t s_once = PTHREAD_ONCE_INIT;
static int s_log_fd = -1;
static int s_threads_allowed = -1;
static int s_threads_made;
static int (*s_real_pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static void init(void)
{
    s_real_pread64 = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    s_real_pthread_create = (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(
        RTLD_NEXT, "pthread_create");
    const char *threads = getenv("THREADS_ALLOWED");
    if (threads != NULL && *threads != '\0')
        s_threads_allowed = atoi(threads);
    const char *log = getenv("PREAD_LOG");
    if (log != NULL && *log != '\0')
        s_log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char *p = getenv("FAIL_PREAD");
    while (p != NULL && *p != '\0' && s_count < MAX_RANGES) {
        char *end;
        long long a = strtoll(p, &end, 10);
        if (*end != '-')
            break;
        long long b = strtoll(end + 1, &end, 10);
        s_ranges[s_count].start = a;
        s_ranges[s_count].end = b;
        s_count++;
        p = *end == ',' ? end + 1 : NULL;
    }
}

static int hits_bad_range(off_t offset, size_t n)
{
    for (int i = 0; i < s_count; i++)
        if ((long long)offset < s_ranges[i].end && (long long)offset + (long long)n > s_ranges[i].start)
            return 1;
    return 0;
}

ssize_t pread64(int fd, void *buf, size_t n, off_t offset)
{
    pthread_once(&s_once, init);
    if (s_log_fd >= 0) {
        char line[64];
        int len = snprintf(line, sizeof(line), "%lld %zu\n", (long long)offset, n);
        /* one append per line: lines of the reader thread and the main thread never mix */
        if (write(s_log_fd, line, (size_t)len) != len)
            s_log_fd = -1;
    }
    if (hits_bad_range(offset, n)) {
        errno = EIO;
        return -1;
    }
    return s_real_pread64(fd, buf, n, offset);
}

ssize_t pread(int fd, void *buf, size_t n, off_t offset)
{
    return pread64(fd, buf, n, offset);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    pthread_once(&s_once, init);
    if (s_threads_allowed >= 0 && __atomic_fetch_add(&s_threads_made, 1, __ATOMIC_SEQ_CST) >= s_threads_allowed)
        return EAGAIN;
    return s_real_pthread_create(thread, attr, start, arg);
}
