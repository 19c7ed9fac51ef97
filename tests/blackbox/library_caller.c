/* SPDX-License-Identifier: MIT */
/* Another program using the library, written in C and linked against
 * libquodlin.so as a user builds one, so that what the library does to the
 * program that calls it is seen through the real libusb, as the tool is.
 *
 *   library_caller open SELECTOR
 *       dev_open: prints "RESULT NAME" (bus_B:device_D of the device
 *       opened, or none).
 *   library_caller send [--hidraw] [--ignore-sigpipe] [--catch-sigpipe] [--timer-ms N]
 *                       [--stop-on-usr1] [--thread] [--ignore-sigchld] [--reap]
 *                       [--early-line-to-closed-pipe]
 *       review_all to vid 0acd, pid 0520 with dev_send_cmd_vid_pid (or
 *       dev_send_cmd_hidraw): the reply lines are the library's own on
 *       stdout; "result R" goes to stderr. --timer-ms installs a SIGALRM
 *       handler (SA_RESTART) and a timer that fires every N ms, as a GUI or
 *       a service has; --catch-sigpipe counts SIGPIPE in a handler and adds
 *       "sigpipe N" to stderr; --stop-on-usr1 has a thread of its own, the
 *       only one to take SIGUSR1 and one that takes no other signal, call
 *       dev_request_stop when it comes, so that no signal meant for the
 *       exchange reaches it and none but the timer's reaches the thread in
 *       the exchange either. --thread makes the call
 *       on a second thread while the first waits for it; --ignore-sigchld
 *       sets SIGCHLD to SIG_IGN first; --reap counts SIGCHLD in a handler
 *       and runs a waitpid(-1) loop on another thread for as long as the
 *       call lasts, then adds "reaped N sigchld M" to stderr: what a
 *       program that looks after children of its own would have noticed of
 *       the library's. --early-line-to-closed-pipe makes stdout a pipe that
 *       no one reads and prints a line of the caller's own first, left in
 *       stdout's buffer for the library's first flush to meet the closed
 *       pipe with.
 *       --own-line-then-full-stdout sets O_NONBLOCK on stdout, prints a
 *       line of the caller's own, left in stdout's buffer, and has another
 *       thread fill stdout with lines of 4095 dots, written straight to the
 *       descriptor, from the moment interface 0 is claimed and keep it full
 *       for a second: the library's first flush, at the end of the pause,
 *       meets a non-blocking stdout that takes nothing.
 *       --twice makes the call a second time once the first has returned.
 *       --fork-worker FILE and --clone-worker FILE start a worker once
 *       interface 0 is claimed (sysfs shows usbfs as an interface's
 *       driver): with fork(2), as a pre-fork server makes one,
 *       or with a raw clone that runs no fork handler; the worker writes
 *       its pid into FILE and waits, without exec, until it is killed.
 *       --exec-worker FILE has another thread replace the whole program,
 *       at that moment, by "library_caller idle FILE", as a program that
 *       re-executes itself does.
 *       --subreaper makes the caller a child subreaper first, and once the
 *       call has returned waits for every child it then has, adding
 *       "children N status S" to stderr: how many it reaped, and the sum
 *       of their exit statuses.
 *   library_caller to SELECTOR PORT SERIAL HIDRAW [SIZE [WAIT TIMEOUT_MS]]
 *       review_all with dev_send_cmd_to, each field "null" for a NULL
 *       pointer, SIZE (default, or "-": sizeof the struct) as its size
 *       field, WAIT and TIMEOUT_MS (default 0) as its wait and timeout_ms;
 *       the reply lines on stdout, "result R" on stderr.
 *   library_caller forked FORM DIR SELECTOR CHILD_SELECTOR... -- US...
 *       Forks mid-exchange: one thread sends review_all to SELECTOR with
 *       dev_send_cmd (FORM "usbfs-*") or dev_send_cmd_hidraw ("hidraw-*")
 *       while another forks, without exec, at each moment US: in µs after
 *       the call began (those in rising order), or "@WORDS[+US]" just after
 *       (or US µs after) the first step that starts with WORDS ("_" for a
 *       space), the steps passing through a pipe of the caller's own on
 *       their way to stderr. "fork N" goes into that pipe just before fork
 *       N, so that its place among the steps tells what the exchange was
 *       doing. Child N, its stdout and stderr
 *       moved to DIR/N.out and DIR/N.err and QUODLIN_VERBOSE unset, sends
 *       review_all to CHILD_SELECTOR number N (taken in turn) as the second
 *       half of FORM says: "*-usbfs" dev_send_cmd, "*-hidraw"
 *       dev_send_cmd_hidraw, "*-to" dev_send_cmd_to with that selector,
 *       "*-list" print_devs(0x0acd, 0x0520); adds "result R" to its stderr
 *       and ends; the children make their calls one at a time. Once the
 *       call has returned ("result R" on stderr), each child is waited for,
 *       30 s at most from then: "child N exited S in MS ms (its call CMS
 *       ms)" (from its fork; its call alone), or "child N hung" (it is
 *       killed then).
 *   library_caller idle FILE
 *       closes every file it was started with but the standard three, as
 *       a daemon does at its start, writes its pid into FILE and waits
 *       until it is killed.
 *   library_caller null FORM
 *       one call with a null pointer argument; prints "RESULT", and for
 *       dev_open with a null selector whether the handle was left as it was.
 *   --close A[-B], anywhere after the form, closes the caller's descriptors
 *       A to B just before the call, as a daemon that closed what it
 *       inherited has them; its "result R" then goes to a copy of stderr
 *       kept at 200. --chdir DIR, anywhere after the form, changes the
 *       working directory just before the call, long after the library
 *       was loaded.
 * Exit status 0 when the call was made, 2 for bad arguments. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "library/device.h"

static volatile sig_atomic_t ticks;

static void on_alarm(int sig)
{
    (void)sig;
    ++ticks;
}

static void *stop_on_usr1(void *arg)
{
    const sigset_t *usr1 = arg;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, NULL);
    int sig = 0;
    if (sigwait(usr1, &sig) == 0)
        dev_request_stop();
    return NULL;
}

static unsigned char review_all[] = {0x02, 0x52, 0x1f, 0x03, 0x4c};

static volatile sig_atomic_t sigpipe_seen;

static void on_sigpipe(int sig)
{
    (void)sig;
    sigpipe_seen = sigpipe_seen + 1;
}

static volatile sig_atomic_t sigchld_seen;
static volatile sig_atomic_t sending = 1;
static int reaped;

static void on_sigchld(int sig)
{
    (void)sig;
    sigchld_seen = sigchld_seen + 1;
}

/* A handler of the caller's own, with SA_RESTART as most programs set it. */
static void handle(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, NULL);
}

static void *reap_loop(void *arg)
{
    (void)arg;
    const struct timespec ms = {0, 1000000};
    while (sending) {
        int status;
        if (waitpid(-1, &status, WNOHANG) > 0)
            ++reaped;
        nanosleep(&ms, NULL);
    }
    return NULL;
}

struct call {
    int hidraw;
    int result;
};

/* Where "result R" goes: stderr, or its copy once the caller closed it. */
static int result_fd = STDERR_FILENO;

/* The worker of --fork-worker and --clone-worker: how it is made, and where
 * it writes its pid. */
static const char *worker_file;
static int worker_raw;
static int worker_exec;

/* Whether usbfs holds an interface: the driver of one of the interfaces
 * sysfs lists ("BUS-PORT:CONFIG.IFACE") is usbfs. */
static int usbfs_claims_one(void)
{
    DIR *d = opendir("/sys/bus/usb/devices");
    if (d == NULL)
        return 0;
    int found = 0;
    const struct dirent *e;
    while (!found && (e = readdir(d)) != NULL) {
        if (strchr(e->d_name, ':') == NULL)
            continue;
        char link[512];
        char driver[512];
        snprintf(link, sizeof link, "/sys/bus/usb/devices/%s/driver", e->d_name);
        const ssize_t n = readlink(link, driver, sizeof driver - 1);
        if (n <= 0)
            continue;
        driver[n] = '\0';
        const char *name = strrchr(driver, '/');
        found = strcmp(name != NULL ? name + 1 : driver, "usbfs") == 0;
    }
    closedir(d);
    return found;
}

/* Between the fork and the end only system calls, made as such: another
 * thread may have held any lock at the fork, the preloaded libraries' too,
 * which wrap open(2) and close(2) in locks of their own. */
static void worker(void)
{
    char text[32];
    pid_t me = (pid_t)syscall(SYS_getpid);
    int n = 0;
    char digits[16];
    do {
        digits[n++] = (char)('0' + me % 10);
        me /= 10;
    } while (me > 0);
    for (int i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    text[n] = '\n';
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, worker_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (syscall(SYS_write, fd, text, (size_t)n + 1) < 0)
            _exit(1);
        syscall(SYS_close, fd);
    }
    for (;;)
        pause();
}

static void *fill_stdout(void *arg)
{
    (void)arg;
    const struct timespec ms = {0, 1000000};
    while (!usbfs_claims_one())
        nanosleep(&ms, NULL);
    char block[4096];
    memset(block, '.', sizeof block);
    block[sizeof block - 1] = '\n';
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        /* A pipe takes a write of this size whole or not at all. */
        if (write(STDOUT_FILENO, block, sizeof block) == (ssize_t)sizeof block)
            continue;
        if (errno != EAGAIN)
            break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 1 || (now.tv_sec - start.tv_sec == 1 && now.tv_nsec >= start.tv_nsec))
            break;
        nanosleep(&ms, NULL);
    }
    return NULL;
}

static void *start_worker(void *arg)
{
    (void)arg;
    const struct timespec ms = {0, 1000000};
    while (!usbfs_claims_one())
        nanosleep(&ms, NULL);
    if (worker_exec) {
        char self[] = "library_caller";
        char idle[] = "idle";
        char *const argv[] = {self, idle, (char *)worker_file, NULL};
        execv("/proc/self/exe", argv);
        _exit(1);
    }
    const pid_t pid = worker_raw ? (pid_t)syscall(SYS_clone, SIGCHLD, NULL, NULL, NULL, NULL) : fork();
    if (pid == 0)
        worker();
    return NULL;
}

/* The ranges of --close, "A" or "A-B", and the directory of --chdir,
 * wherever they stand. */
static const char *close_ranges[8];
static int close_count;
static const char *chdir_to;

/* Goes to the --chdir directory, and closes the descriptors of every
 * --close range, keeping a copy of stderr for the result. */
static int close_requested(void)
{
    if (chdir_to != NULL && chdir(chdir_to) != 0)
        return -1;
    if (close_count == 0)
        return 0;
    result_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 200);
    if (result_fd < 0)
        return -1;
    for (int i = 0; i < close_count; ++i) {
        char *end = NULL;
        const long from = strtol(close_ranges[i], &end, 10);
        const long to = *end == '-' ? strtol(end + 1, NULL, 10) : from;
        if (from < 0 || to < from || to >= 200)
            return -1;
        for (long fd = from; fd <= to; ++fd)
            close((int)fd);
    }
    return 0;
}

static void *send_one(void *arg)
{
    struct call *s = arg;
    char selector[] = "vid_0acd:pid_0520";
    s->result = s->hidraw ? dev_send_cmd_hidraw(selector, review_all, sizeof review_all)
                          : dev_send_cmd_vid_pid(0x0520, 0x0acd, review_all, sizeof review_all);
    return NULL;
}

static int open_one(char *selector)
{
    if (libusb_init(NULL) < 0)
        return 3;
    libusb_device_handle *devh = NULL;
    const int r = dev_open(selector, &devh);
    if (devh != NULL) {
        libusb_device *dev = libusb_get_device(devh);
        printf("%d bus_%d:device_%d\n", r, libusb_get_bus_number(dev), libusb_get_device_address(dev));
        libusb_close(devh);
    } else {
        printf("%d none\n", r);
    }
    libusb_exit(NULL);
    return 0;
}

static int send_review_all(int argc, char **argv)
{
    int hidraw = 0;
    int stop_thread = 0;
    int thread = 0;
    int reap = 0;
    int early_line = 0;
    int full_stdout = 0;
    int catch_sigpipe = 0;
    int twice = 0;
    int subreaper = 0;
    long timer_ms = 0;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--hidraw") == 0)
            hidraw = 1;
        else if (strcmp(argv[i], "--thread") == 0)
            thread = 1;
        else if (strcmp(argv[i], "--ignore-sigchld") == 0)
            signal(SIGCHLD, SIG_IGN);
        else if (strcmp(argv[i], "--reap") == 0)
            reap = 1;
        else if (strcmp(argv[i], "--ignore-sigpipe") == 0)
            signal(SIGPIPE, SIG_IGN);
        else if (strcmp(argv[i], "--catch-sigpipe") == 0)
            catch_sigpipe = 1;
        else if (strcmp(argv[i], "--stop-on-usr1") == 0)
            stop_thread = 1;
        else if (strcmp(argv[i], "--early-line-to-closed-pipe") == 0)
            early_line = 1;
        else if (strcmp(argv[i], "--own-line-then-full-stdout") == 0)
            full_stdout = 1;
        else if (strcmp(argv[i], "--timer-ms") == 0 && i + 1 < argc)
            timer_ms = strtol(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--twice") == 0)
            twice = 1;
        else if (strcmp(argv[i], "--subreaper") == 0)
            subreaper = 1;
        else if ((strcmp(argv[i], "--fork-worker") == 0 || strcmp(argv[i], "--clone-worker") == 0 ||
                  strcmp(argv[i], "--exec-worker") == 0) &&
                 i + 1 < argc) {
            worker_raw = argv[i][2] == 'c';
            worker_exec = argv[i][2] == 'e';
            worker_file = argv[++i];
        }
        else
            return 2;
    }
    if (stop_thread) {
        static sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, NULL);
        pthread_t t;
        if (pthread_create(&t, NULL, stop_on_usr1, &usr1) != 0)
            return 3;
        pthread_detach(t);
    }
    if (timer_ms > 0) {
        handle(SIGALRM, on_alarm);
        const struct timeval every = {timer_ms / 1000, (timer_ms % 1000) * 1000};
        const struct itimerval timer = {every, every};
        setitimer(ITIMER_REAL, &timer, NULL);
    }
    if (catch_sigpipe)
        handle(SIGPIPE, on_sigpipe);
    pthread_t reaper;
    if (reap) {
        handle(SIGCHLD, on_sigchld);
        if (pthread_create(&reaper, NULL, reap_loop, NULL) != 0)
            return 3;
    }
    if (early_line) {
        int p[2];
        if (pipe(p) != 0 || dup2(p[1], STDOUT_FILENO) < 0)
            return 3;
        close(p[0]);
        close(p[1]);
        printf("caller's own line\n");
    }
    if (full_stdout) {
        if (fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK) < 0)
            return 3;
        printf("caller's own line\n");
        pthread_t filler;
        if (pthread_create(&filler, NULL, fill_stdout, NULL) != 0)
            return 3;
        pthread_detach(filler);
    }
    if (subreaper && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return 3;
    if (worker_file != NULL) {
        pthread_t starter;
        if (pthread_create(&starter, NULL, start_worker, NULL) != 0)
            return 3;
        pthread_detach(starter);
    }
    if (close_requested() < 0)
        return 3;
    for (int n = 0; n < 1 + twice; ++n) {
        struct call s = {hidraw, 0};
        if (thread) {
            pthread_t sender;
            if (pthread_create(&sender, NULL, send_one, &s) != 0 || pthread_join(sender, NULL) != 0)
                return 3;
        } else {
            send_one(&s);
        }
        dprintf(result_fd, "result %d\n", s.result);
    }
    if (subreaper) {
        int children = 0;
        int statuses = 0;
        int status;
        while (waitpid(-1, &status, 0) > 0) {
            ++children;
            statuses += WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        fprintf(stderr, "children %d status %d\n", children, statuses);
    }
    if (catch_sigpipe)
        fprintf(stderr, "sigpipe %d\n", (int)sigpipe_seen);
    if (reap) {
        sending = 0;
        pthread_join(reaper, NULL);
        fprintf(stderr, "reaped %d sigchld %d\n", reaped, (int)sigchld_seen);
    }
    return 0;
}

/* The forked form's request, for its threads and children. */
static const char *forked_form;
static char *forked_selector;

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static void *forked_parent_call(void *arg)
{
    int *result = arg;
    *result = strncmp(forked_form, "hidraw-", 7) == 0
                  ? dev_send_cmd_hidraw(forked_selector, review_all, sizeof review_all)
                  : dev_send_cmd(forked_selector, review_all, sizeof review_all);
    return NULL;
}

/* A child of the forked form: where its output goes is set with system
 * calls alone, as the preloaded libraries' locks may be held; the call is
 * the library's. */
static void forked_child(const char *dir, int n, char *selector)
{
    char path[512];
    snprintf(path, sizeof path, "%s/%d.out", dir, n);
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || syscall(SYS_dup3, fd, STDOUT_FILENO, 0) < 0)
        _exit(3);
    syscall(SYS_close, fd);
    snprintf(path, sizeof path, "%s/%d.err", dir, n);
    fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || syscall(SYS_dup3, fd, STDERR_FILENO, 0) < 0)
        _exit(3);
    syscall(SYS_close, fd);
    unsetenv("QUODLIN_VERBOSE");
    /* One child's call at a time: the simulated reader's sockets take a
     * few clients at once, and two libusb starts at once in the testbed may
     * fail one of them (LIBUSB_ERROR_OTHER: umockdev names the socket of
     * each emulated udev monitor after its descriptor number, the same in
     * every quodlin-exchange); a child's state is the one it was forked
     * with, whenever it calls. The child that has the turn writes its
     * number into the file; one that has seen the same child keep the turn
     * for 10 s (hung) calls all the same, so that a hang holds up no other,
     * however long the calls before it took together. */
    snprintf(path, sizeof path, "%s/order", dir);
    fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        _exit(3);
    const struct timespec ms10 = {0, 10000000};
    char holder[8] = {0};
    char seen[8] = {0};
    long long seen_since = now_us();
    int have_turn = 0;
    for (;;) {
        if (syscall(SYS_flock, fd, LOCK_EX | LOCK_NB) == 0) {
            have_turn = 1;
            break;
        }
        memset(holder, 0, sizeof holder);
        if (syscall(SYS_lseek, fd, 0, SEEK_SET) != 0 || syscall(SYS_read, fd, holder, sizeof holder) < 0)
            _exit(3);
        if (memcmp(holder, seen, sizeof seen) != 0) {
            memcpy(seen, holder, sizeof seen);
            seen_since = now_us();
        } else if (now_us() - seen_since >= 10000000) {
            break;
        }
        syscall(SYS_nanosleep, &ms10, NULL);
    }
    if (have_turn) {
        char mine[9];
        snprintf(mine, sizeof mine, "%8d", n);
        if (syscall(SYS_lseek, fd, 0, SEEK_SET) != 0 ||
            syscall(SYS_write, fd, mine, sizeof holder) != (long)sizeof holder)
            _exit(3);
    }
    const long long began = now_us();
    const char *how = strchr(forked_form, '-') + 1;
    unsigned char cmd[sizeof review_all];
    memcpy(cmd, review_all, sizeof cmd);
    int r;
    if (strcmp(how, "hidraw") == 0) {
        r = dev_send_cmd_hidraw(selector, cmd, sizeof cmd);
    } else if (strcmp(how, "to") == 0) {
        const struct quodlin_target t = {sizeof t, selector, NULL, NULL, 0, 0, 0};
        r = dev_send_cmd_to(&t, cmd, sizeof cmd);
    } else if (strcmp(how, "list") == 0) {
        r = print_devs(0x0acd, 0x0520);
    } else {
        r = dev_send_cmd(selector, cmd, sizeof cmd);
    }
    fflush(stdout);
    /* Written with system calls as well: stdio's dprintf and fopen take
     * memory, where another thread may have held the allocator's locks at
     * the fork (the sanitizers' allocator does not take them for one). */
    char line[64];
    int len = snprintf(line, sizeof line, "result %d\n", r);
    if (syscall(SYS_write, STDERR_FILENO, line, (size_t)len) < 0)
        _exit(3);
    snprintf(path, sizeof path, "%s/%d.call", dir, n);
    fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        len = snprintf(line, sizeof line, "%lld\n", (now_us() - began) / 1000);
        if (syscall(SYS_write, fd, line, (size_t)len) < 0)
            _exit(3);
        syscall(SYS_close, fd);
    }
    _exit(0);
}

/* The forks of the forked form: made by the main thread at a moment, or by
 * the thread that passes the steps on as a step comes. */
static const char *forked_dir;
static char **forked_child_selectors;
static int forked_children;
static char **forked_moments;
static int forked_count;
static pid_t forked_pids[64];
static long long forked_at[64];
static int steps_in = -1;
static int steps_out = -1;

static void fork_one(int i, int mark_fd)
{
    char mark[32];
    const int len = snprintf(mark, sizeof mark, "fork %d\n", i);
    if (write(mark_fd, mark, (size_t)len) < 0)
        _exit(3);
    forked_at[i] = now_us();
    forked_pids[i] = fork();
    if (forked_pids[i] == 0)
        forked_child(forked_dir, i, forked_child_selectors[i % forked_children]);
}

/* Whether a step starts with the words of a moment, joined by "_" (up to a
 * "+" and its delay). */
static int step_is(const char *step, const char *words)
{
    for (; *words != '\0' && *words != '+'; ++words, ++step)
        if (*step != (*words == '_' ? ' ' : *words))
            return 0;
    return 1;
}

/* Passes the steps on to the real stderr, forking just after each step a
 * moment "@STEP" names. */
static void *pass_steps(void *arg)
{
    (void)arg;
    char line[4096];
    size_t have = 0;
    for (;;) {
        const ssize_t n = read(steps_in, line + have, sizeof line - 1 - have);
        if (n <= 0)
            break;
        have += (size_t)n;
        char *end;
        while ((end = memchr(line, '\n', have)) != NULL) {
            const size_t len = (size_t)(end - line) + 1;
            if (write(steps_out, line, len) < 0)
                _exit(3);
            for (int i = 0; i < forked_count; ++i) {
                const char *m = forked_moments[i];
                if (m[0] != '@' || forked_pids[i] != 0 || strncmp(line, "quodlin: ", 9) != 0 ||
                    !step_is(line + 9, m + 1))
                    continue;
                const char *plus = strchr(m, '+');
                const long delay = plus != NULL ? strtol(plus + 1, NULL, 10) : 0;
                const struct timespec wait = {delay / 1000000, (delay % 1000000) * 1000};
                if (delay > 0)
                    nanosleep(&wait, NULL);
                /* Into the pipe, after every step written before the fork. */
                fork_one(i, STDERR_FILENO);
            }
            memmove(line, line + len, have - len);
            have -= len;
        }
        if (have == sizeof line - 1)
            have = 0;
    }
    return NULL;
}

static int forked(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    forked_form = argv[0];
    forked_dir = argv[1];
    forked_selector = argv[2];
    if (strchr(forked_form, '-') == NULL)
        return 2;
    int children = 0;
    while (3 + children < argc && strcmp(argv[3 + children], "--") != 0)
        ++children;
    if (children == 0 || 3 + children == argc)
        return 2;
    forked_child_selectors = argv + 3;
    forked_children = children;
    forked_moments = argv + 4 + children;
    const int forks = argc - 4 - children;
    if (forks > 64)
        return 2;
    forked_count = forks;
    /* The steps go through a pipe of this program's own, on to stderr. */
    int p[2];
    steps_out = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    if (steps_out < 0 || pipe(p) != 0 || fcntl(p[0], F_SETFD, FD_CLOEXEC) != 0 || dup2(p[1], STDERR_FILENO) < 0)
        return 3;
    close(p[1]);
    steps_in = p[0];
    pthread_t passer;
    if (pthread_create(&passer, NULL, pass_steps, NULL) != 0)
        return 3;
    int result = 0;
    pthread_t sender;
    const long long start = now_us();
    if (pthread_create(&sender, NULL, forked_parent_call, &result) != 0)
        return 3;
    for (int i = 0; i < forks; ++i) {
        if (forked_moments[i][0] == '@')
            continue;
        const long long at = start + strtoll(forked_moments[i], NULL, 10);
        long long left;
        while ((left = at - now_us()) > 0) {
            const struct timespec wait = {left / 1000000, (left % 1000000) * 1000};
            nanosleep(&wait, NULL);
        }
        /* Through the pipe, in its place among the steps. */
        fork_one(i, STDERR_FILENO);
    }
    pthread_join(sender, NULL);
    /* The pipe's last writer goes: the steps are all passed on. */
    if (dup2(steps_out, STDERR_FILENO) < 0)
        return 3;
    pthread_join(passer, NULL);
    for (int i = 0; i < forks; ++i)
        if (forked_pids[i] <= 0)
            return 3;
    fprintf(stderr, "result %d\n", result);
    /* Each child as it ends, all at once: how long each took is its own. */
    const long long deadline = now_us() + 30000000;
    struct pollfd w[64];
    long long took[64];
    int status[64];
    for (int i = 0; i < forks; ++i) {
        w[i].fd = (int)syscall(SYS_pidfd_open, forked_pids[i], 0);
        w[i].events = POLLIN;
        took[i] = -1;
        if (w[i].fd < 0)
            return 3;
    }
    int running = forks;
    long long left;
    while (running > 0 && (left = deadline - now_us()) > 0) {
        const int n = poll(w, (nfds_t)forks, (int)(left / 1000) + 1);
        if (n < 0 && errno != EINTR)
            return 3;
        for (int i = 0; n > 0 && i < forks; ++i) {
            if (w[i].fd < 0 || w[i].revents == 0)
                continue;
            took[i] = now_us() - forked_at[i];
            waitpid(forked_pids[i], &status[i], 0);
            close(w[i].fd);
            w[i].fd = -1;
            --running;
        }
    }
    for (int i = 0; i < forks; ++i) {
        if (took[i] < 0) {
            kill(forked_pids[i], SIGKILL);
            waitpid(forked_pids[i], NULL, 0);
            fprintf(stderr, "child %d hung\n", i);
        } else {
            char path[512];
            snprintf(path, sizeof path, "%s/%d.call", forked_dir, i);
            FILE *call = fopen(path, "r");
            long long call_ms = -1;
            if (call != NULL) {
                if (fscanf(call, "%lld", &call_ms) != 1)
                    call_ms = -1;
                fclose(call);
                unlink(path);
            }
            fprintf(stderr, "child %d exited %d in %lld ms (its call %lld ms)\n", i,
                    WIFEXITED(status[i]) ? WEXITSTATUS(status[i]) : 128 + WTERMSIG(status[i]), took[i] / 1000,
                    call_ms);
        }
    }
    return 0;
}

static const char *field(const char *arg) { return strcmp(arg, "null") == 0 ? NULL : arg; }

static int send_to(int argc, char **argv)
{
    if (argc != 4 && argc != 5 && argc != 7)
        return 2;
    struct quodlin_target t = {sizeof t, field(argv[0]), field(argv[1]), field(argv[2]), atoi(argv[3]), 0, 0};
    if (argc >= 5 && strcmp(argv[4], "-") != 0)
        t.size = (size_t)strtoul(argv[4], NULL, 10);
    if (argc == 7) {
        t.wait = atoi(argv[5]);
        t.timeout_ms = atoi(argv[6]);
    }
    if (close_requested() < 0)
        return 3;
    const int r = dev_send_cmd_to(&t, review_all, sizeof review_all);
    dprintf(result_fd, "result %d\n", r);
    return 0;
}

static int null_argument(const char *form)
{
    char selector[] = "vid_0acd:pid_0520";
    int r;
    if (strcmp(form, "send_selector") == 0) {
        r = dev_send_cmd(NULL, review_all, sizeof review_all);
    } else if (strcmp(form, "send_cmd") == 0) {
        r = dev_send_cmd(selector, NULL, sizeof review_all);
    } else if (strcmp(form, "hidraw_selector") == 0) {
        r = dev_send_cmd_hidraw(NULL, review_all, sizeof review_all);
    } else if (strcmp(form, "hidraw_cmd") == 0) {
        r = dev_send_cmd_hidraw(selector, NULL, sizeof review_all);
    } else if (strcmp(form, "vid_pid_cmd") == 0) {
        r = dev_send_cmd_vid_pid(0x0520, 0x0acd, NULL, sizeof review_all);
    } else if (strcmp(form, "to_target") == 0) {
        r = dev_send_cmd_to(NULL, review_all, sizeof review_all);
    } else if (strcmp(form, "to_cmd") == 0) {
        const struct quodlin_target t = {sizeof t, selector, NULL, NULL, 0, 0, 0};
        r = dev_send_cmd_to(&t, NULL, sizeof review_all);
    } else if (strcmp(form, "open_selector") == 0 || strcmp(form, "open_handle") == 0) {
        if (libusb_init(NULL) < 0)
            return 3;
        /* Whatever the caller had in it must still be there. */
        libusb_device_handle *devh = (libusb_device_handle *)&selector;
        const int selector_null = form[5] == 's';
        r = selector_null ? dev_open(NULL, &devh) : dev_open(selector, NULL);
        libusb_exit(NULL);
        if (selector_null) {
            printf("%d %s\n", r, devh == (libusb_device_handle *)&selector ? "unchanged" : "changed");
            return 0;
        }
    } else {
        return 2;
    }
    printf("%d\n", r);
    return 0;
}

int main(int argc, char **argv)
{
    /* --close and --chdir apply to every form: taken out of the arguments
     * here. */
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--close") == 0 && i + 1 < argc && close_count < 8)
            close_ranges[close_count++] = argv[++i];
        else if (strcmp(argv[i], "--chdir") == 0 && i + 1 < argc)
            chdir_to = argv[++i];
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = NULL;
    if (argc == 3 && strcmp(argv[1], "open") == 0)
        return open_one(argv[2]);
    if (argc >= 2 && strcmp(argv[1], "send") == 0)
        return send_review_all(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "to") == 0)
        return send_to(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "forked") == 0)
        return forked(argc - 2, argv + 2);
    if (argc == 3 && strcmp(argv[1], "idle") == 0) {
        worker_file = argv[2];
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        worker();
    }
    if (argc == 3 && strcmp(argv[1], "null") == 0)
        return null_argument(argv[2]);
    return 2;
}
