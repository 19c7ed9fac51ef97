// SPDX-License-Identifier: MIT
// What --verbose says when an exchange fails: the cause, in words, and the
// way out, from what the system shows at that moment (a node's owner, mode
// and ACL, the user's groups, the udev rule, who holds a node or the turn).
// Everything here only builds text: each line is one step line's text,
// without the "quodlin: " in front and without a line end. Not public.
#ifndef QUODLIN_EXPLAIN_H
#define QUODLIN_EXPLAIN_H

#include <string>
#include <string_view>
#include <vector>

using Lines = std::vector<std::string>;

// A result code in words: "no such device" for LIBUSB_ERROR_NO_DEVICE,
// "success" for 0, "error" for -1 (the tool's own failure, said above).
const char *result_words(int code);

// "exit 252: no such device": the exit status the shell sees for code.
std::string exit_line(int code);

// "exit 130: ended by SIGINT".
std::string signal_exit_line(int sig);

// The text of a POSIX access ACL as the system.posix_acl_access attribute
// holds it: its named users and groups, "user:alice:rw- group:plugdev:rw-",
// with uid and gid shown as numbers where they have no name; "" when it
// names none, or is not an ACL at all.
std::string acl_text(std::string_view xattr);

// "-rw-r--r--", "crw-rw----": a file's type and permission bits as ls shows
// them.
std::string mode_text(unsigned mode);

// What decides whether this process may open a node, read now.
struct NodeAccess {
    std::string node;
    int stat_errno = 0; // the node's stat failed with this; the rest is empty
    std::string owner;  // "root", or the uid
    std::string group;  // "plugdev", or the gid
    std::string mode;   // mode_text
    std::string acl;    // acl_text, "" for none
    std::string user;   // "nobody (uid 65534)"
    std::string groups; // the names of this process's groups, "nogroup plugdev"
    std::string rule;   // where the project's udev rule is installed, "" when nowhere
};

NodeAccess node_access(const std::string &node);

// No permission to open the node (the usbfs node, or with hidraw the hidraw
// node): what it is, who the user is, and the way out.
Lines explain_permission(const NodeAccess &access, bool hidraw);

// The processes other than this one that /proc shows holding node open,
// "1234 (name)"; only those this process may look into. A descriptor's
// link is read, never followed: following one into another process's file
// on a mount that no longer answers (a stopped FUSE server, a hard NFS
// mount) would block for good. The file is told by the mount and inode its
// fdinfo shows, or, on a kernel that shows no inode there, by the link's
// text. own is this process's open file of node, -1 for none. stopped is
// asked before each process and each descriptor: once it says true, the
// look ends with what it has found.
std::vector<std::string> node_holders(const std::string &node, int own, bool (*stopped)());

// Interface 0 claimed by another program (the claim is busy): the cause,
// told at once, then who holds node, told once the device is back.
extern const char *const CLAIMED_TEXT;
std::string claimed_holders_text(const std::string &node, const std::vector<std::string> &holders);

// The process holding the flock on the file open at fd, as /proc/locks
// shows it: "1234 (quodlin)", "1234 (ended)" for one gone since, or "".
std::string lock_holder(int fd);

// The turn at the reader did not come within its bound.
Lines explain_turn_busy(const std::string &holder, long waited_ms);

// Interface 0 has no hidraw node (driver: the driver bound to it, "" for
// none).
Lines explain_no_hidraw(const std::string &name, const std::string &driver);

// The reader's sysfs directory cannot be opened while libusb reaches it.
// With hidraw the node cannot be found; otherwise the turn is taken on the
// usbfs node.
Lines explain_no_sysfs(const std::string &dir, int err, bool hidraw, const std::string &node);

// The reader was there when it was chosen and is gone now.
Lines explain_gone(const std::string &name, const std::string &dir);

// The reader stalled a transfer: a SET_REPORT (write) or a GET_REPORT. What
// that usually means, and what to try.
const char *stall_text(bool write);

#endif
