// SPDX-License-Identifier: MIT
// What an exchange over usbfs tells its watcher, quodlin-watch: the program
// that outlives the tool, or a program that links the library, while
// interface 0 is taken from its kernel driver, and hands the interface back
// if its caller dies first (SIGKILL, a crash, the second stop signal). The
// caller's side is in watch_process.h, the watcher in watcher.cpp. The two
// always come from one build: the protocol is theirs alone. Not public.
#ifndef QUODLIN_WATCH_PROTOCOL_H
#define QUODLIN_WATCH_PROTOCOL_H

#include <string_view>

// Lines the caller writes to the watcher while the exchange runs. "taken
// BUS ADDRESS" (decimal) just before interface 0 is taken, with the
// device's open sysfs directory passed along (SCM_RIGHTS): the watcher acts
// only while sysfs still shows that very directory for the device, and no
// other run has taken its turn there. "back" once the exchange is done
// with it, handed back or never taken. "taken BUS ADDRESS node" where sysfs
// shows no USB device: the descriptor is then the caller's file of the
// usbfs node that holds its turn, and the watcher opens a file of the node
// of its own at once, whose calls fail with ENODEV once the device is
// replugged, so that it never acts on a device it did not take.
constexpr std::string_view NOTE_TAKEN = "taken";
constexpr std::string_view NOTE_NODE = "node";
constexpr std::string_view NOTE_BACK = "back";

// Where quodlin-watch finds its socket and its caller's pidfd.
constexpr int WATCH_SOCKET_FD = 3;
constexpr int WATCH_CALLER_PIDFD = 4;

#endif
