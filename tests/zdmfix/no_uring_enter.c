/* Runs a program the way some sandboxes do: io_uring_enter is refused with EPERM by a
 * seccomp filter, while a ring can still be set up. Usage: no_uring_enter PROGRAM [ARG...]
 * Exits 77 when this system cannot install such a filter. */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {.len = sizeof filter / sizeof filter[0], .filter = filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        fprintf(stderr, "no_uring_enter: cannot install the filter: %s\n", strerror(errno));
        return 77;
    }
    /* A bad descriptor would give EBADF: EPERM shows that the filter answers. */
    if (syscall(__NR_io_uring_enter, -1, 0, 0, 0, NULL, 0) != -1 || errno != EPERM) {
        fprintf(stderr, "no_uring_enter: the filter does not refuse io_uring_enter\n");
        return 77;
    }
    execv(argv[1], argv + 1);
    fprintf(stderr, "no_uring_enter: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
