/* SPDX-License-Identifier: MIT */
/* Reads the first 0acd:0520 device's descriptors over the bus, through the
 * real libusb, and prints each in hexadecimal on a line of its own: the
 * device descriptor and the configuration (both GET_DESCRIPTOR to the
 * device), then the HID report descriptor (GET_DESCRIPTOR to interface 0,
 * which needs the interface free of a kernel driver). Exit status 1 when
 * something cannot be read. */
#include <libusb.h>
#include <stdio.h>

static void print_hex(const unsigned char *b, int n)
{
    for (int i = 0; i < n; ++i)
        printf("%s%02x", i == 0 ? "" : " ", b[i]);
    printf("\n");
}

int main(void)
{
    unsigned char buf[512];
    int rc = 1;
    if (libusb_init(NULL) < 0)
        return 1;
    libusb_device_handle *h = libusb_open_device_with_vid_pid(NULL, 0x0acd, 0x0520);
    if (h == NULL) {
        fputs("probe: no device\n", stderr);
        libusb_exit(NULL);
        return 1;
    }
    int n = libusb_get_descriptor(h, LIBUSB_DT_DEVICE, 0, buf, LIBUSB_DT_DEVICE_SIZE);
    if (n < 0)
        goto out;
    print_hex(buf, n);
    n = libusb_get_descriptor(h, LIBUSB_DT_CONFIG, 0, buf, sizeof buf);
    if (n < 0)
        goto out;
    print_hex(buf, n);
    n = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_INTERFACE,
                                LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_REPORT << 8, 0, buf, sizeof buf, 1000);
    if (n < 0)
        goto out;
    print_hex(buf, n);
    rc = 0;
out:
    if (rc != 0)
        fprintf(stderr, "probe: %s\n", libusb_error_name(n));
    libusb_close(h);
    libusb_exit(NULL);
    return rc;
}
