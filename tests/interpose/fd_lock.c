// SPDX-License-Identifier: MIT
// Preloaded in front of libumockdev-preload in every black-box run and
// benchmark: opens and closes one at a time in the process. umockdev's
// preload keeps the files it emulates in a table that it changes without a
// lock, so that two threads opening nodes at once (--all opens a reader on
// each) can lose one of them from it: that file's ioctls then go to the
// real file and fail with ENOTTY. Its fstatfs looks a file's path up in
// buffers that every thread shares, outside its own lock, and its stat
// calls fix up a /dev node's mode and number the same way: two threads at
// once can get each other's answer or none ("failed to map fd to a path"),
// and libudev then takes a sysfs directory for another file system and
// finds no hidraw node. Those take the lock too. A call here takes the
// lock only around the next one in line, umockdev's or libc's.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

static pthread_mutex_t fd_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// A child forked without exec while another thread of the parent was in
// one of umockdev's calls would start with its locks held by a thread it
// does not have: its next open, stat or access would never return. A fork
// waits for the calls under way to end, with this lock and umockdev's
// lock of its paths, and the child starts with both free.
static pthread_mutex_t *path_lock;

static void fork_prepare(void)
{
    pthread_mutex_lock(&fd_lock);
    if (path_lock != NULL)
        pthread_mutex_lock(path_lock);
}

static void fork_parent(void)
{
    if (path_lock != NULL)
        pthread_mutex_unlock(path_lock);
    pthread_mutex_unlock(&fd_lock);
}

static void fork_child(void)
{
    const pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    const pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
    memcpy(&fd_lock, &fresh, sizeof fd_lock);
    if (path_lock != NULL)
        memcpy(path_lock, &plain, sizeof *path_lock);
}

__attribute__((constructor)) static void handle_forks(void)
{
    path_lock = dlsym(RTLD_NEXT, "trap_path_lock");
    pthread_atfork(fork_prepare, fork_parent, fork_child);
}

// The function of that name in the next library in line, into *fn (a
// pointer to a function pointer): dlsym gives it as an object pointer.
static void next(const char *name, void *fn)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (f == NULL) {
        fprintf(stderr, "fd_lock: no %s after this library\n", name);
        abort();
    }
    memcpy(fn, &f, sizeof f);
}

// The mode argument of open and openat, when the flags say there is one.
static mode_t mode_of(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

#define LOCKED(type, call)                                                                                             \
    do {                                                                                                               \
        pthread_mutex_lock(&fd_lock);                                                                                  \
        type r_ = call;                                                                                                \
        pthread_mutex_unlock(&fd_lock);                                                                                \
        return r_;                                                                                                     \
    } while (0)

// open and open64 (path, flags[, mode]); openat and openat64 (dir, path,
// flags[, mode]).
#define WRAP_OPEN(name)                                                                                                \
    int name(const char *path, int flags, ...)                                                                         \
    {                                                                                                                  \
        static int (*real)(const char *, int, ...);                                                                    \
        va_list ap;                                                                                                    \
        va_start(ap, flags);                                                                                           \
        const mode_t mode = mode_of(flags, ap);                                                                        \
        va_end(ap);                                                                                                    \
        if (real == NULL)                                                                                              \
            next(#name, &real);                                                                                        \
        LOCKED(int, real(path, flags, mode));                                                                          \
    }
#define WRAP_OPENAT(name)                                                                                              \
    int name(int dir, const char *path, int flags, ...)                                                                \
    {                                                                                                                  \
        static int (*real)(int, const char *, int, ...);                                                               \
        va_list ap;                                                                                                    \
        va_start(ap, flags);                                                                                           \
        const mode_t mode = mode_of(flags, ap);                                                                        \
        va_end(ap);                                                                                                    \
        if (real == NULL)                                                                                              \
            next(#name, &real);                                                                                        \
        LOCKED(int, real(dir, path, flags, mode));                                                                     \
    }

WRAP_OPEN(open)
WRAP_OPEN(open64)
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)

// The next function in line of that name, called with the lock held: fn(a),
// fn(a, b), fn(a, b, c, d) and fn(a, b, c, d, e).
#define WRAP_1(ret, name, ta)                                                                                          \
    ret name(ta a)                                                                                                     \
    {                                                                                                                  \
        static ret (*real)(ta);                                                                                        \
        if (real == NULL)                                                                                              \
            next(#name, &real);                                                                                        \
        LOCKED(ret, real(a));                                                                                          \
    }
#define WRAP_2(ret, name, ta, tb)                                                                                      \
    ret name(ta a, tb b)                                                                                               \
    {                                                                                                                  \
        static ret (*real)(ta, tb);                                                                                    \
        if (real == NULL)                                                                                              \
            next(#name, &real);                                                                                        \
        LOCKED(ret, real(a, b));                                                                                       \
    }
#define WRAP_4(ret, name, ta, tb, tc, td)                                                                              \
    ret name(ta a, tb b, tc c, td d)                                                                                   \
    {                                                                                                                  \
        static ret (*real)(ta, tb, tc, td);                                                                            \
        if (real == NULL)                                                                                              \
            next(#name, &real);                                                                                        \
        LOCKED(ret, real(a, b, c, d));                                                                                 \
    }
#define WRAP_5(ret, name, ta, tb, tc, td, te)                                                                          \
    ret name(ta a, tb b, tc c, td d, te e)                                                                             \
    {                                                                                                                  \
        static ret (*real)(ta, tb, tc, td, te);                                                                        \
        if (real == NULL)                                                                                              \
            next(#name, &real);                                                                                        \
        LOCKED(ret, real(a, b, c, d, e));                                                                              \
    }

// What glibc's fortified open calls, where the compiler knows the flags.
WRAP_2(int, __open_2, const char *, int)
WRAP_2(int, __open64_2, const char *, int)
WRAP_1(int, close, int)
WRAP_2(FILE *, fopen, const char *, const char *)
WRAP_2(FILE *, fopen64, const char *, const char *)
WRAP_1(int, fclose, FILE *)

WRAP_2(int, fstatfs, int, struct statfs *)
WRAP_2(int, fstatfs64, int, struct statfs64 *)
WRAP_2(int, stat, const char *, struct stat *)
WRAP_2(int, stat64, const char *, struct stat64 *)
WRAP_2(int, lstat, const char *, struct stat *)
WRAP_2(int, lstat64, const char *, struct stat64 *)
WRAP_4(int, fstatat, int, const char *, struct stat *, int)
WRAP_4(int, fstatat64, int, const char *, struct stat64 *, int)
WRAP_5(int, statx, int, const char *, int, unsigned int, struct statx *)
