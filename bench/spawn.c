/* SPDX-License-Identifier: MIT */
/* Starts one benchmarked program and reports what it cost.
 *
 *   quodlin_bench_spawn FD PROGRAM ARGS...
 *
 * A process's peak resident size counts the memory it had before its exec,
 * and a child forked straight from the bench driver starts with all of the
 * driver's (its simulated device's scripted replies included). This small
 * program is exec'd first, so the program under test is forked from a
 * process of a few hundred KiB and its peak is its own.
 *
 * The program gets LD_PRELOAD from QUODLIN_BENCH_PRELOAD, so this process
 * itself runs without the preload. One line goes to FD when it ends:
 *   start_ns wall_ns user_us sys_us maxrss_kb status
 * start_ns is CLOCK_MONOTONIC just before the fork; status is the exit
 * status, or 128 + the signal. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long tv_us(struct timeval tv)
{
    return (long long)tv.tv_sec * 1000000LL + tv.tv_usec;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: quodlin_bench_spawn FD PROGRAM ARGS...\n", stderr);
        return 2;
    }
    const int fd = atoi(argv[1]);
    const char *preload = getenv("QUODLIN_BENCH_PRELOAD");

    const long long start = now_ns();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("quodlin_bench_spawn: fork");
        return 1;
    }
    if (pid == 0) {
        close(fd);
        if (preload != NULL)
            setenv("LD_PRELOAD", preload, 1);
        unsetenv("QUODLIN_BENCH_PRELOAD");
        execvp(argv[2], argv + 2);
        fprintf(stderr, "quodlin_bench_spawn: cannot run %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    int wstatus = 0;
    struct rusage ru;
    pid_t w;
    do
        w = wait4(pid, &wstatus, 0, &ru);
    while (w < 0 && errno == EINTR);
    const long long wall = now_ns() - start;
    if (w < 0) {
        perror("quodlin_bench_spawn: wait4");
        return 1;
    }
    const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    char line[160];
    const int n = snprintf(line, sizeof line, "%lld %lld %lld %lld %ld %d\n", start, wall, tv_us(ru.ru_utime),
                           tv_us(ru.ru_stime), ru.ru_maxrss, status);
    if (n < 0 || write(fd, line, (size_t)n) != n)
        return 1;
    return 0;
}
