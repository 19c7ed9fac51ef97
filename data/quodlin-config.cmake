# SPDX-License-Identifier: MIT
# find_package(quodlin): the imported target quodlin::quodlin, libquodlin.so
# with the include directory that holds quodlin/device.h and
# quodlin/settings.h. A program that includes <libusb.h> as well (to call
# dev_open) links libusb-1.0 itself.
include("${CMAKE_CURRENT_LIST_DIR}/quodlin-targets.cmake")
