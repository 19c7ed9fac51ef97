// SPDX-License-Identifier: MIT
#include "exchange/explain.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libusb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "finding/sysfs.h"

namespace {

// Puts failures of an exchange into words: result codes and exit statuses, why a node would not
// open, who holds the reader, and what to do next. The facts come first, from node_access,
// node_holders and lock_holder, which read file metadata, the ACL attribute and /proc. The explain
// functions then turn such facts into lines of text. A fact that cannot be had is passed on as an
// empty string, an empty list or a bare number, and the wording branches on that. Nothing is kept
// between calls.
struct DirClose {
    void operator()(DIR *d) const { closedir(d); }
};
struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};

// Falls back to the number in decimal when the id has no entry or the lookup fails, an entry too
// big for buf included, so the text is not empty. The name found points into buf and is copied
// into the returned string before buf goes.
std::string user_name(uid_t uid)
{
    std::array<char, 1024> buf{};
    passwd pw{};
    passwd *found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    std::array<char, 4096> buf{};
    group gr{};
    group *found = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return found->gr_name;
    return std::to_string(gid);
}

// A process's name as /proc shows it, "" when it has gone.
std::string comm_of(const std::string &pid)
{
    // The "e" in the mode opens the file close-on-exec, so a program started meanwhile on another
    // thread does not inherit it.
    std::unique_ptr<FILE, FileClose> f(std::fopen(("/proc/" + pid + "/comm").c_str(), "re"));
    std::array<char, 64> name{};
    if (!f || std::fgets(name.data(), name.size(), f.get()) == nullptr)
        return "";
    std::string s = name.data();
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Gives "1234 (name)", or "1234 (ended)" when /proc no longer has a name for the pid.
// explain_turn_busy searches for that exact "(ended)", so the two must change together.
std::string holder_text(const std::string &pid)
{
    const std::string comm = comm_of(pid);
    return pid + " (" + (comm.empty() ? "ended" : comm) + ")";
}

// Picks the process entries of /proc and the descriptor entries of an fd directory, leaving out
// ".", ".." and names such as "self". An empty text is no number.
bool all_digits(const char *s)
{
    if (*s == '\0')
        return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Where the project's udev rule is installed, "" when nowhere udev reads.
std::string installed_rule()
{
    // The order matters: the first path that exists is the one reported, so the places under /etc
    // come before the others. Only existence is tested, not whether the rule can be read or what
    // it says.
    static const char *const places[] = {
        "/etc/udev/rules.d/70-quodlin.rules",           "/etc/udev/rules.d/70-quodlin-local.rules",
        "/usr/lib/udev/rules.d/70-quodlin.rules",       "/lib/udev/rules.d/70-quodlin.rules",
        "/usr/local/lib/udev/rules.d/70-quodlin.rules",
    };
    for (const char *p : places)
        if (access(p, F_OK) == 0)
            return p;
    return "";
}

} // namespace

// The texts are constants, so a caller that must not allocate can use them. Codes without a case
// of their own, positive ones among them, come out as "other error".
const char *result_words(int code)
{
    switch (code) {
    case 0:
        return "success";
    case -1:
        return "error";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "invalid parameter";
    case LIBUSB_ERROR_ACCESS:
        return "no permission";
    case LIBUSB_ERROR_NO_DEVICE:
        return "no such device";
    case LIBUSB_ERROR_NOT_FOUND:
        return "not found";
    case LIBUSB_ERROR_BUSY:
        return "busy";
    case LIBUSB_ERROR_TIMEOUT:
        return "timed out";
    case LIBUSB_ERROR_OVERFLOW:
        return "overflow";
    case LIBUSB_ERROR_PIPE:
        return "stalled";
    case LIBUSB_ERROR_INTERRUPTED:
        return "interrupted";
    case LIBUSB_ERROR_NO_MEM:
        return "out of memory";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "not supported";
    default:
        return "other error";
    }
}

// An exit status keeps only the low eight bits, while the words need the whole code:
// LIBUSB_ERROR_NO_DEVICE, -4, gives "exit 252: no such device".
std::string exit_line(int code) { return "exit " + std::to_string(code & 0xff) + ": " + result_words(code); }

// Follows the shell's 128 + signal: SIGTERM, 15, gives "exit 143: ended by SIGTERM". A signal
// without an abbreviation is shown by its number after "SIG".
std::string signal_exit_line(int sig)
{
    const char *name = sigabbrev_np(sig);
    return "exit " + std::to_string(128 + sig) + ": ended by SIG" + (name != nullptr ? name : std::to_string(sig));
}

// Lists the named users and groups of the ACL, such as "user:ann:rw- group:plugdev:rw-". The
// entries for the owner, the owning group, the mask and others are skipped. Returns "" for a
// malformed value as well as for one that names nobody.
std::string acl_text(std::string_view xattr)
{
    // The kernel's layout: a little-endian 32-bit version (2), then entries
    // of a 16-bit tag, 16-bit permissions and a 32-bit id.
    constexpr std::size_t HEADER = 4;
    constexpr std::size_t ENTRY = 8;
    constexpr std::uint16_t USER = 0x02;
    constexpr std::uint16_t GROUP = 0x08;
    // The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended, which
    // would set the higher bits of the number put together from it.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(xattr[i])); };
    const auto u16 = [&](std::size_t i) { return static_cast<std::uint16_t>(byte(i) | byte(i + 1) << 8); };
    const auto u32 = [&](std::size_t i) { return byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24; };
    // The order of the tests counts: the size is checked first, so that the subtraction cannot
    // wrap and u32(0) has its four bytes. The remainder test then lets the loop read whole entries
    // without a check of its own: 44 bytes are the header and five entries, 43 are refused.
    if (xattr.size() < HEADER || (xattr.size() - HEADER) % ENTRY != 0 || u32(0) != 2)
        return "";
    std::string out;
    for (std::size_t at = HEADER; at < xattr.size(); at += ENTRY) {
        const std::uint16_t tag = u16(at);
        if (tag != USER && tag != GROUP)
            continue;
        const std::uint16_t perm = u16(at + 2);
        const std::uint32_t id = u32(at + 4);
        if (!out.empty())
            out += ' ';
        out += tag == USER ? "user:" + user_name(id) : "group:" + group_name(id);
        out += ':';
        out += (perm & 4) != 0 ? 'r' : '-';
        out += (perm & 2) != 0 ? 'w' : '-';
        out += (perm & 1) != 0 ? 'x' : '-';
    }
    return out;
}

// The mask starts at the owner's read bit, 0400, and moves right once a character, ending at 1,
// execute for others. A character device with permissions 0660 gives "crw-rw----". Set-id and
// sticky bits are not shown.
std::string mode_text(unsigned mode)
{
    std::string s = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISBLK(mode) ? "b" : "-";
    static const char rwx[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        s += (mode & (0400U >> i)) != 0 ? rwx[i] : '-';
    return s;
}

// Collects the facts without judging them. When stat fails, its errno is kept and owner, group,
// mode and acl stay empty, so stat_errno must be looked at before those fields are used, as
// explain_permission does.
NodeAccess node_access(const std::string &node)
{
    NodeAccess a;
    a.node = node;
    struct stat st {};
    if (stat(node.c_str(), &st) != 0) {
        a.stat_errno = errno;
    } else {
        a.owner = user_name(st.st_uid);
        a.group = group_name(st.st_gid);
        a.mode = mode_text(st.st_mode);
        std::array<char, 512> acl{};
        const ssize_t n = getxattr(node.c_str(), "system.posix_acl_access", acl.data(), acl.size());
        if (n > 0)
            a.acl = acl_text(std::string_view(acl.data(), static_cast<std::size_t>(n)));
    }
    // The effective ids are shown, not the real ones, because an open is checked against the
    // effective ones.
    a.user = user_name(geteuid()) + " (uid " + std::to_string(geteuid()) + ")";
    std::array<gid_t, 256> gids{};
    const int n = getgroups(static_cast<int>(gids.size()), gids.data());
    // The effective group goes first and is left out of the loop, as getgroups may or may not list
    // it too. If getgroups fails, n is -1, the loop does not run and the effective group stands
    // alone.
    a.groups = group_name(getegid());
    for (int i = 0; i < n; ++i)
        if (gids[static_cast<std::size_t>(i)] != getegid())
            a.groups += " " + group_name(gids[static_cast<std::size_t>(i)]);
    a.rule = installed_rule();
    return a;
}

// Always four lines: what failed, the node's state or why it could not be looked at, who the user
// is, and the remedy. The remedy depends on a.rule: with no rule found it says to install one,
// otherwise to replug or join plugdev.
Lines explain_permission(const NodeAccess &a, bool hidraw)
{
    Lines out;
    out.push_back("no permission to open " + a.node);
    if (a.stat_errno != 0)
        out.push_back(a.node + ": " + std::strerror(a.stat_errno));
    else
        out.push_back(a.node + ": owner " + a.owner + ", group " + a.group + ", mode " + a.mode + ", " +
                      (a.acl.empty() ? "no ACL" : "ACL " + a.acl));
    out.push_back("you are " + a.user + ", in groups " + a.groups);
    const char *line = hidraw ? "its hidraw line" : "its usb line";
    if (a.rule.empty())
        out.push_back(std::string("the udev rule 70-quodlin.rules is not installed: install it (") + line +
                      " gives the reader to plugdev and the seat's user) and replug the reader, or run as root");
    else
        out.push_back("the udev rule is installed (" + a.rule +
                      "): replug the reader so that it applies, or join plugdev (usermod -aG plugdev " +
                      user_name(geteuid()) + ", then log in again)");
    return out;
}

namespace {

// A file's identity as /proc shows it in a descriptor's fdinfo: the mount
// and the inode, read from the kernel's own record of the open file,
// whatever file system it is on and whether or not that answers. mnt is -1
// where the kernel does not show both (before Linux 5.14, no ino).
struct FileId {
    // A negative mnt marks an identity that is not known. Two unknown ones compare equal, so a
    // caller must test mnt before it relies on ==.
    long long mnt = -1;
    unsigned long long ino = 0;
    bool operator==(const FileId &o) const { return mnt == o.mnt && ino == o.ino; }
};

FileId fdinfo_id(const std::string &fdinfo)
{
    FileId id;
    const std::string text = whole_file(fdinfo.c_str());
    const std::size_t mnt = text.find("mnt_id:");
    // The line end in front ties the match to a field at the start of a line; an inotify
    // descriptor's fdinfo has "ino:" in the middle of one. The 7 and 5 added below are the lengths
    // of the two search texts.
    const std::size_t ino = text.find("\nino:");
    if (mnt == std::string::npos || ino == std::string::npos)
        return id;
    id.mnt = std::strtoll(text.c_str() + mnt + 7, nullptr, 10);
    id.ino = std::strtoull(text.c_str() + ino + 5, nullptr, 10);
    return id;
}

// The text of the link at path, "" when it cannot be read.
std::string link_text(const std::string &path)
{
    std::array<char, 4096> buf{};
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    // readlink cuts a long target without saying so, so a result that fills the buffer counts as
    // unreadable. It adds no terminating null either, hence the length given to the string.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size())
        return "";
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

} // namespace

// Walks every process's descriptors in /proc and compares each with the node. own is the caller's
// open file of the node, which stays open, or negative for none. Once stopped() says so, what was
// found up to then is returned. Processes whose fd directory this user may not open are passed
// over, so an empty list does not prove that nobody holds the node.
std::vector<std::string> node_holders(const std::string &node, int own, bool (*stopped)())
{
    std::vector<std::string> out;
    // What another process's descriptor of the node must be: as our own
    // file of it shows, or one opened for its identity only (O_PATH opens
    // no device).
    const int opened = own < 0 ? open(node.c_str(), O_PATH | O_CLOEXEC) : -1;
    const std::string own_fd = std::to_string(own < 0 ? opened : own);
    const FileId want = fdinfo_id("/proc/self/fdinfo/" + own_fd);
    const std::string want_text = link_text("/proc/self/fd/" + own_fd);
    if (opened >= 0)
        close(opened);
    // Also the way out when the open above failed: the descriptor text is then "-1", which has no
    // link in /proc.
    if (want_text.empty())
        return out;
    const std::unique_ptr<DIR, DirClose> proc(opendir("/proc"));
    if (!proc)
        return out;
    const std::string self = std::to_string(getpid());
    while (const dirent *p = readdir(proc.get())) {
        if (stopped())
            return out;
        // This process is left out, since its own file of the node would match.
        if (!all_digits(p->d_name) || self == p->d_name)
            continue;
        const std::string base = std::string("/proc/") + p->d_name;
        const std::unique_ptr<DIR, DirClose> dir(opendir((base + "/fd").c_str()));
        if (!dir)
            continue;
        while (const dirent *f = readdir(dir.get())) {
            if (stopped())
                return out;
            if (!all_digits(f->d_name))
                continue;
            // Only a file with a path may be the node (no pipe, no socket).
            const std::string text = link_text(base + "/fd/" + f->d_name);
            if (text.empty() || text.front() != '/')
                continue;
            // Mount and inode are compared where the kernel shows both. Otherwise the link texts
            // are, which miss a holder that opened the node under another path.
            const bool same = want.mnt >= 0 ? fdinfo_id(base + "/fdinfo/" + f->d_name) == want : text == want_text;
            if (same) {
                out.push_back(holder_text(p->d_name));
                // One match is enough: a process with several files of the node is listed once.
                break;
            }
        }
    }
    return out;
}

const char *const CLAIMED_TEXT = "interface 0 is claimed by another program";

// The empty case speaks only of what /proc shows here and points to root, because node_holders
// cannot look into every process.
std::string claimed_holders_text(const std::string &node, const std::vector<std::string> &holders)
{
    if (holders.empty())
        return "no process that /proc shows here holds " + node + ": as root, fuser -v " + node + " finds it";
    std::string who;
    for (const std::string &h : holders)
        who += (who.empty() ? "" : ", ") + h;
    return node + " is open in process " + who + ": end it, or wait until it lets the reader go";
}

// Finds the holder of a flock on the file behind fd by its line in /proc/locks. Returns "" for a
// bad fd, an unreadable list or no match.
std::string lock_holder(int fd)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return "";
    std::array<char, 64> want{};
    // Built just as /proc/locks writes it, so that plain text comparison is enough: device numbers
    // in hex with at least two digits, inode in decimal. Major 0, minor 26 and inode 5678 give
    // "00:1a:5678".
    std::snprintf(want.data(), want.size(), "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::unique_ptr<FILE, FileClose> f(std::fopen("/proc/locks", "re"));
    if (!f)
        return "";
    std::array<char, 256> line{};
    while (std::fgets(line.data(), line.size(), f.get()) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a waiter's
        // line starts with "->" and holds nothing.
        std::array<char, 16> kind{}, pid{};
        std::array<char, 64> where{};
        if (std::strstr(line.data(), "->") != nullptr)
            continue;
        // The starred fields are read but neither stored nor counted, so a full match is 3. The
        // widths 15 and 63 leave room for the terminating null in arrays of 16 and 64.
        if (std::sscanf(line.data(), "%*s %15s %*s %*s %15s %63s", kind.data(), pid.data(), where.data()) != 3)
            continue;
        if (std::strcmp(kind.data(), "FLOCK") == 0 && std::strcmp(where.data(), want.data()) == 0)
            return holder_text(pid.data());
    }
    return "";
}

// An ended holder is told apart because a flock belongs to the open file, not to the process that
// took it: a watcher with a copy of the descriptor keeps the lock after that process is gone.
// Trying again then depends on the hand-back, not on the named process.
Lines explain_turn_busy(const std::string &holder, long waited_ms)
{
    Lines out;
    out.push_back("another run had the reader for the whole " + std::to_string(waited_ms) +
                  " ms this one may wait; nothing was taken");
    if (holder.empty())
        out.push_back("/proc/locks shows no holder this process may see: lslocks, as root, names it");
    else
        out.push_back("the turn is held by process " + holder +
                      (holder.find("(ended)") != std::string::npos
                           ? ": its watcher keeps it until the reader is handed back"
                           : ": try again once it is done"));
    return out;
}

// An empty driver means that none is bound; any other is named as one that makes no hidraw node.
Lines explain_no_hidraw(const std::string &name, const std::string &driver)
{
    Lines out;
    out.push_back(
        "interface 0 of " + name + " has no hidraw node: " +
        (driver.empty() ? std::string("no driver is bound to it") : "its driver is " + driver + ", which makes none"));
    out.push_back("send without --hidraw, or replug the reader so that usbhid binds to it");
    return out;
}

// err is an errno value. With hidraw there is nothing to fall back on, and node goes unused; over
// usbfs the turn moves to the node. Locks on the directory and on the node do not exclude each
// other, which the second line tells the user.
Lines explain_no_sysfs(const std::string &dir, int err, bool hidraw, const std::string &node)
{
    Lines out;
    out.push_back("no sysfs directory " + dir + ": " + std::strerror(err) + " (is /sys mounted here?)");
    if (hidraw)
        out.push_back("the hidraw node is found through sysfs: send without --hidraw");
    else
        out.push_back("taking the turn on " + node +
                      " instead; a run that sees sysfs takes it on the directory, and does not wait for this one");
    return out;
}

Lines explain_gone(const std::string &name, const std::string &dir)
{
    Lines out;
    out.push_back(name + " has gone since it was chosen: " + dir + " is no longer there");
    out.push_back("it was unplugged or reset: plug it back in, and check quodlin -l");
    return out;
}

// write_pause_read asks for this only after LIBUSB_ERROR_PIPE, with true for a failed set_report
// and false for a failed get_report.
const char *stall_text(bool write)
{
    // Fixed texts: a step in a forked child allocates nothing (elsewhere.h).
    return write ? "a stalled SET_REPORT is the reader refusing the report: most often a command it does not "
                   "take, or a device of another kind under these ids (quodlin --descriptor shows its Feature "
                   "reports)"
                 : "a stalled GET_REPORT is the reader having no report to give: most often a command it does "
                   "not answer, or a reply not ready after the pause; sending the command again tells which";
}
