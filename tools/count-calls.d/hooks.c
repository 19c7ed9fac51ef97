/* SPDX-License-Identifier: MIT */
/* Linked into the tool of tools/count-calls' build, whose src/ code is
 * compiled with -finstrument-functions: records each function entered and
 * left on the main thread, from main's entry to the first SET_REPORT the
 * tool makes (a usbfs control URB of HID class request 0x09, or a hidraw
 * HIDIOCSFEATURE), then writes the record to $QUODLIN_COUNT_CALLS_LOG as
 * lines "E OFFSET" and "X OFFSET" (the function's address less the base
 * of the file it lies in) and records nothing more. Without that variable
 * it records nothing. The ioctl here is the executable's own, so libusb's
 * calls come through it first, then go on to the next one (the preloaded
 * testbed's). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv);

#define EVENTS_MAX 200000

static struct {
    char kind;
    uintptr_t at;
} events[EVENTS_MAX];
static size_t n_events;
static int state; /* 0 before main, 1 recording, 2 done */
static uintptr_t base;

static int on_main_thread(void) { return syscall(SYS_gettid) == getpid(); }

__attribute__((no_instrument_function)) static void finish(void)
{
    const char *path = getenv("QUODLIN_COUNT_CALLS_LOG");
    state = 2;
    if (path == NULL)
        return;
    FILE *f = fopen(path, "we");
    if (f == NULL)
        return;
    for (size_t i = 0; i < n_events; ++i)
        fprintf(f, "%c %lx\n", events[i].kind, (unsigned long)events[i].at);
    fprintf(f, "%s\n", n_events == EVENTS_MAX ? "FULL" : "END");
    fclose(f);
}

__attribute__((no_instrument_function)) static void record(char kind, void *fn)
{
    if (state == 0) {
        if (fn != (void *)main || getenv("QUODLIN_COUNT_CALLS_LOG") == NULL)
            return;
        Dl_info info;
        if (dladdr(fn, &info) == 0)
            return;
        base = (uintptr_t)info.dli_fbase;
        state = 1;
    }
    if (state != 1 || !on_main_thread() || n_events == EVENTS_MAX)
        return;
    events[n_events].kind = kind;
    events[n_events].at = (uintptr_t)fn - base;
    ++n_events;
}

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void *fn, void *site)
{
    (void)site;
    record('E', fn);
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void *fn, void *site)
{
    (void)site;
    record('X', fn);
}

__attribute__((no_instrument_function)) static int is_set_report(unsigned long request, void *arg)
{
    if (_IOC_TYPE(request) == 'H' && _IOC_NR(request) == _IOC_NR(HIDIOCSFEATURE(0)))
        return 1;
    if (request == USBDEVFS_SUBMITURB && arg != NULL) {
        const struct usbdevfs_urb *urb = arg;
        const unsigned char *setup = urb->buffer;
        return urb->type == USBDEVFS_URB_TYPE_CONTROL && setup != NULL && setup[0] == 0x21 && setup[1] == 0x09;
    }
    return 0;
}

__attribute__((no_instrument_function)) int ioctl(int fd, unsigned long request, ...)
{
    static int (*next)(int, unsigned long, ...);
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (next == NULL)
        next = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    if (state == 1 && on_main_thread() && is_set_report(request, arg))
        finish();
    return next(fd, request, arg);
}
