/* SPDX-License-Identifier: MIT */
/* The floor of the benchmarks: the cheapest way through libusb to read a
 * device's reply reports. It claims interface 0, then issues GET_REPORT for
 * 8 bytes back to back, keeping none of them, until the end-of-reply
 * report. It prints the number of reports read, that one included, on
 * stderr.
 *
 * With -w it first sends review_all and pauses 500 ms, as the tool does:
 * the floor of a whole exchange. */
#define _POSIX_C_SOURCE 200809L
#include <libusb.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static void pause_500ms(void)
{
    struct timespec ts = {0, 500000000L};
    while (nanosleep(&ts, &ts) != 0)
        ;
}

/* The reader's Feature report 0, each way, as a HID class request to
 * interface 0. */
#define FEATURE_REPORT_0 0x0300
#define HID_GET_REPORT 0x01
#define HID_SET_REPORT 0x09
#define TO_INTERFACE (LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE)

int main(int argc, char **argv)
{
    static unsigned char review_all[5] = {0x02, 0x52, 0x1f, 0x03, 0x4c};
    const int write_first = argc > 1 && strcmp(argv[1], "-w") == 0;
    static const unsigned char end_of_reply[8] = {0x15, 0, 0, 0, 0, 0, 0, 0};
    unsigned char data[8];
    long count = 0;
    int rc = libusb_init(NULL);
    if (rc < 0)
        return 2;
    libusb_device_handle *devh = libusb_open_device_with_vid_pid(NULL, 0x0acd, 0x0520);
    if (devh == NULL) {
        fputs("floor: no device\n", stderr);
        libusb_exit(NULL);
        return 2;
    }
    /* The same hand-over as the tool's, so that only the reading differs. */
    if (libusb_kernel_driver_active(devh, 0) == 1)
        libusb_detach_kernel_driver(devh, 0);
    rc = libusb_claim_interface(devh, 0);
    if (rc < 0) {
        fprintf(stderr, "floor: claim: %s\n", libusb_error_name(rc));
    } else {
        if (write_first) {
            rc = libusb_control_transfer(devh, LIBUSB_ENDPOINT_OUT | TO_INTERFACE, HID_SET_REPORT, FEATURE_REPORT_0, 0,
                                         review_all, sizeof review_all, 0);
            if (rc < 0)
                fprintf(stderr, "floor: write: %s\n", libusb_error_name(rc));
            pause_500ms();
        }
        for (;;) {
            rc = libusb_control_transfer(devh, LIBUSB_ENDPOINT_IN | TO_INTERFACE, HID_GET_REPORT, FEATURE_REPORT_0, 0, data,
                                         sizeof data, 0);
            if (rc < 0) {
                fprintf(stderr, "floor: read %ld: %s\n", count, libusb_error_name(rc));
                break;
            }
            ++count;
            if (memcmp(data, end_of_reply, sizeof data) == 0) {
                rc = 0;
                break;
            }
        }
        libusb_release_interface(devh, 0);
        libusb_attach_kernel_driver(devh, 0);
    }
    libusb_close(devh);
    libusb_exit(NULL);
    fprintf(stderr, "floor: %ld reports\n", count);
    return rc < 0 ? 1 : 0;
}
