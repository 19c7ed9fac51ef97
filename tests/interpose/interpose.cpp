// SPDX-License-Identifier: MIT
// Preloaded in front of libusb for the few failures the real library cannot
// be made to produce: starting it, listing devices and reading a cached
// device descriptor. QUODLIN_INTERPOSE_FAIL names the call to fail ("init",
// "device_list" or "descriptor") and QUODLIN_INTERPOSE_CODE the libusb code
// it returns (with QUODLIN_INTERPOSE_AFTER=N, "init" only after N starts
// that went through); every other call goes to the real library unchanged.
// QUODLIN_INTERPOSE_FAIL=unlock instead stops the process (SIGSTOP) right
// after it lets an flock go, for a test to act in that moment; and
// QUODLIN_INTERPOSE_FAIL=fork_in_turn makes a child, with a raw clone that
// runs no fork handler, right after the process's first exclusive flock is
// had: a copy of the process and its files that lives, without exec, until
// the process ends.
// QUODLIN_INTERPOSE_FAIL=sysfs_gone makes the directory of every device
// under /sys/bus/usb/devices fail to open as a directory (ENOENT), as for a
// device gone since libusb listed it; sysfs_none makes /sys/bus/usb/devices
// itself missing too, as in a container without /sys. libusb, which reads
// the files in those directories, goes on as before. For these it must come
// before the testbed's preload, which redirects the paths.
// QUODLIN_INTERPOSE_FAIL=proc_fd_stuck makes every other process's file
// sit on a mount that no longer answers: a stat() that follows a link
// /proc/PID/fd/N of another process never returns (a signal's handler runs,
// and the call goes on waiting, as for a stopped FUSE server), having first
// made the file QUODLIN_INTERPOSE_MARK names, if any, for a test to see.
#include <dlfcn.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// The code to fail `call` with, or 0 to pass it through.
int failure_for(const char *call)
{
    const char *which = std::getenv("QUODLIN_INTERPOSE_FAIL");
    if (which == nullptr || std::strcmp(which, call) != 0)
        return 0;
    const char *code = std::getenv("QUODLIN_INTERPOSE_CODE");
    const long v = code != nullptr ? std::strtol(code, nullptr, 10) : long{LIBUSB_ERROR_OTHER};
    return v < 0 ? static_cast<int>(v) : LIBUSB_ERROR_OTHER;
}

template <typename Fn>
Fn real(const char *name)
{
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr)
        std::abort();
    Fn fn;
    static_assert(sizeof fn == sizeof sym, "function and object pointers differ");
    std::memcpy(&fn, &sym, sizeof fn);
    return fn;
}

bool mode_is(const char *mode)
{
    const char *which = std::getenv("QUODLIN_INTERPOSE_FAIL");
    return which != nullptr && std::strcmp(which, mode) == 0;
}

constexpr const char DEVICES[] = "/sys/bus/usb/devices";

// Whether path is DEVICES/NAME, or with whole DEVICES itself.
bool under_devices(const char *path, bool whole)
{
    if (std::strncmp(path, DEVICES, sizeof DEVICES - 1) != 0)
        return false;
    const char *rest = path + sizeof DEVICES - 1;
    if (whole)
        return *rest == '\0' || (rest[0] == '/' && rest[1] == '\0');
    return rest[0] == '/' && rest[1] != '\0' && std::strchr(rest + 1, '/') == nullptr;
}

bool sysfs_hidden(const char *path, int flags)
{
    if (!mode_is("sysfs_gone") && !mode_is("sysfs_none"))
        return false;
    return (flags & O_DIRECTORY) != 0 && under_devices(path, false);
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// The real open, unless the path is one this run hides.
int open_unless_hidden(int (*fn)(const char *, int, ...), const char *path, int flags, mode_t mode)
{
    if (sysfs_hidden(path, flags)) {
        errno = ENOENT;
        return -1;
    }
    return fn(path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    static const auto fn = real<int (*)(const char *, int, ...)>("open");
    return open_unless_hidden(fn, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    static const auto fn = real<int (*)(const char *, int, ...)>("open64");
    return open_unless_hidden(fn, path, flags, mode);
}

// Whether path is /proc/PID/fd/N of a process other than this one.
bool others_fd_link(const char *path)
{
    constexpr const char PROC[] = "/proc/";
    if (std::strncmp(path, PROC, sizeof PROC - 1) != 0)
        return false;
    char *rest = nullptr;
    const long pid = std::strtol(path + sizeof PROC - 1, &rest, 10);
    if (pid <= 0 || pid == static_cast<long>(getpid()) || std::strncmp(rest, "/fd/", 4) != 0)
        return false;
    const char *fd = rest + 4;
    return *fd >= '0' && *fd <= '9';
}

[[noreturn]] void stuck_for_good()
{
    if (const char *mark = std::getenv("QUODLIN_INTERPOSE_MARK")) {
        static const auto open_fn = real<int (*)(const char *, int, ...)>("open");
        const int fd = open_fn(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
    for (;;)
        pause();
}

int stat(const char *path, struct stat *st)
{
    if (mode_is("sysfs_none") && under_devices(path, true)) {
        errno = ENOENT;
        return -1;
    }
    if (mode_is("proc_fd_stuck") && others_fd_link(path))
        stuck_for_good();
    static const auto fn = real<int (*)(const char *, struct stat *)>("stat");
    return fn(path, st);
}


int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    // QUODLIN_INTERPOSE_AFTER=N lets the first N starts through.
    static std::atomic<long> started{0};
    const char *after = std::getenv("QUODLIN_INTERPOSE_AFTER");
    if (const int r = failure_for("init"); r != 0 && started++ >= (after != nullptr ? std::atol(after) : 0))
        return r;
    static const auto fn = real<int (*)(libusb_context **)>("libusb_init");
    return fn(ctx);
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    if (const int r = failure_for("device_list"))
        return r;
    static const auto fn = real<ssize_t (*)(libusb_context *, libusb_device ***)>("libusb_get_device_list");
    return fn(ctx, list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc)
{
    if (const int r = failure_for("descriptor"))
        return r;
    static const auto fn =
        real<int (*)(libusb_device *, struct libusb_device_descriptor *)>("libusb_get_device_descriptor");
    return fn(dev, desc);
}

// The child of fork_in_turn: only system calls, as another thread may have
// held a lock at the clone. It ends with the process, and holds none of the
// standard descriptors, so that no reader of the process's output waits
// for it.
[[noreturn]] void copy_that_waits(pid_t parent)
{
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (syscall(SYS_getppid) != parent)
        syscall(SYS_exit_group, 0);
    for (int fd = 0; fd < 3; ++fd)
        syscall(SYS_close, fd);
    for (;;)
        syscall(SYS_pause);
}

int flock(int fd, int op)
{
    static const auto fn = real<int (*)(int, int)>("flock");
    static bool forked = false;
    const int r = fn(fd, op);
    const char *which = std::getenv("QUODLIN_INTERPOSE_FAIL");
    if (r == 0 && (op & LOCK_UN) != 0 && which != nullptr && std::strcmp(which, "unlock") == 0)
        std::raise(SIGSTOP);
    if (r == 0 && (op & LOCK_EX) != 0 && !forked && which != nullptr && std::strcmp(which, "fork_in_turn") == 0) {
        forked = true;
        const pid_t parent = getpid();
        if (syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr) == 0)
            copy_that_waits(parent);
    }
    return r;
}

}  // extern "C"
