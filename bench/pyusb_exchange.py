#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The review_all exchange done the way a user would script it with pyusb.

It sends the same bytes, pauses as long and prints the same lines as
`quodlin -creview_all`, so the two can be timed side by side on the same
simulated device.
"""
import sys
import time

import usb.core
import usb.util

VID, PID = 0x0ACD, 0x0520
REVIEW_ALL = bytes([0x02, 0x52, 0x1F, 0x03, 0x4C])
END_OF_REPLY = bytes([0x15, 0, 0, 0, 0, 0, 0, 0])
FEATURE_REPORT_0 = 0x0300


def main():
    dev = usb.core.find(idVendor=VID, idProduct=PID)
    if dev is None:
        print("no device", file=sys.stderr)
        return 1
    if dev.is_kernel_driver_active(0):
        dev.detach_kernel_driver(0)
    usb.util.claim_interface(dev, 0)
    try:
        dev.ctrl_transfer(0x21, 0x09, FEATURE_REPORT_0, 0, REVIEW_ALL, timeout=0)
        time.sleep(0.5)
        out = sys.stdout
        while True:
            report = bytes(dev.ctrl_transfer(0xA1, 0x01, FEATURE_REPORT_0, 0, 8, timeout=0))
            out.write("".join("%02x " % b for b in report) + "\n")
            out.flush()
            if report == END_OF_REPLY:
                break
    finally:
        usb.util.release_interface(dev, 0)
        # Handed back whether or not a driver was detached, as the tool does.
        dev.attach_kernel_driver(0)
        usb.util.dispose_resources(dev)
    return 0


if __name__ == "__main__":
    sys.exit(main())
