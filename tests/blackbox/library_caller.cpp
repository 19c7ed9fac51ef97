// SPDX-License-Identifier: MIT
// Another program using the library: opens the device that its one argument
// selects with dev_open and prints "RESULT NAME" (NAME bus_B:device_D of the
// device opened, or none), so that the library's choice is seen through the
// real libusb just as the tool's is.
#include <libusb.h>

#include <cstdio>

#include "device.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    if (libusb_init(nullptr) < 0)
        return 3;
    libusb_device_handle *devh = nullptr;
    const int r = dev_open(argv[1], &devh);
    if (devh != nullptr) {
        libusb_device *dev = libusb_get_device(devh);
        std::printf("%d bus_%d:device_%d\n", r, libusb_get_bus_number(dev), libusb_get_device_address(dev));
        libusb_close(devh);
    } else {
        std::printf("%d none\n", r);
    }
    libusb_exit(nullptr);
    return 0;
}
