// SPDX-License-Identifier: MIT
// Preloaded by the forked-caller tests: counts what a child of fork(2)
// allocates, from the fork on, and as the child (or a copy of it made by
// clone) starts quodlin-exchange, writes that count, in decimal, to a file
// of its own, QUODLIN_CHILD_ALLOCS_DIR/allocs.PID: what a child that runs
// its call in quodlin-exchange allocated on its way there. Under an
// allocator that does not take its locks across a fork, any of those could
// have waited for ever for a lock another thread held at the fork. Counted
// through glibc's own entry points, in a build without the sanitizers
// (whose runtime defines malloc before this).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static volatile int in_child;
static volatile long allocations;

static void child_starts(void)
{
    in_child = 1;
    allocations = 0;
}

__attribute__((constructor)) static void count_in_children(void) { pthread_atfork(NULL, NULL, child_starts); }

static void counted(void)
{
    if (in_child)
        ++allocations;
}

void *malloc(size_t size)
{
    counted();
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    counted();
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
    counted();
    return __libc_realloc(p, size);
}

void *memalign(size_t alignment, size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **p, size_t alignment, size_t size)
{
    counted();
    void *m = __libc_memalign(alignment, size);
    if (m == NULL)
        return ENOMEM;
    *p = m;
    return 0;
}

// Only system calls here: the count is the child's as it was at the clone.
int execve(const char *path, char *const argv[], char *const envp[])
{
    const char *dir = getenv("QUODLIN_CHILD_ALLOCS_DIR");
    const char *base = strrchr(path, '/');
    if (in_child && dir != NULL && strcmp(base != NULL ? base + 1 : path, "quodlin-exchange") == 0) {
        char name[512];
        char text[32];
        snprintf(name, sizeof name, "%s/allocs.%d", dir, (int)syscall(SYS_getpid));
        const int len = snprintf(text, sizeof text, "%ld\n", allocations);
        const int fd = (int)syscall(SYS_openat, AT_FDCWD, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (syscall(SYS_write, fd, text, (size_t)len) < 0)
                _exit(127);
            syscall(SYS_close, fd);
        }
    }
    return (int)syscall(SYS_execve, path, argv, envp);
}
