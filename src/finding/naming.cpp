// SPDX-License-Identifier: MIT
#include "finding/naming.h"

#include <cstdio>

#include <libusb.h>

// Turns a libusb device into the texts and numbers that identify it. device_spot reads the
// descriptor and hands it to format_name, which appends bus and address to what format_selector
// wrote. The port path and the usbfs node need no descriptor.
int format_selector(char *buf, std::size_t size, int vid, int pid)
{
    return std::snprintf(buf, size, "vid_%04x:pid_%04x", static_cast<unsigned>(vid), static_cast<unsigned>(pid));
}

void format_name(char *buf, std::size_t size, const libusb_device_descriptor &desc, libusb_device *dev)
{
    const int n = format_selector(buf, size, desc.idVendor, desc.idProduct);
    // snprintf returns the full length even when it cut the text, so with n >= size, buf + n would
    // lie outside the buffer.
    if (n >= 0 && static_cast<std::size_t>(n) < size)
        std::snprintf(buf + n, size - static_cast<std::size_t>(n), ":bus_%d:device_%d", libusb_get_bus_number(dev),
                      libusb_get_device_address(dev));
}

PortPath port_of(libusb_device *dev)
{
    PortPath port;
    port.bus = libusb_get_bus_number(dev);
    const int n = libusb_get_port_numbers(dev, port.ports.data(), PORTS_MAX);
    // A negative libusb error also becomes depth 0, the same as a root hub.
    port.depth = n > 0 ? n : 0;
    return port;
}

std::string usbfs_node(libusb_device *dev)
{
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", libusb_get_bus_number(dev),
                  libusb_get_device_address(dev));
    return node;
}

int device_spot(libusb_device *dev, DeviceSpot &spot)
{
    libusb_device_descriptor desc;
    const int d = libusb_get_device_descriptor(dev, &desc);
    if (d < 0)
        return d;
    spot.bus = libusb_get_bus_number(dev);
    spot.address = libusb_get_device_address(dev);
    format_name(spot.name, sizeof spot.name, desc, dev);
    return 0;
}
