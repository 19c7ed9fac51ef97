// SPDX-License-Identifier: MIT
#include "own_run.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace model {

namespace {

std::string link_of(const std::string &path)
{
    std::array<char, 256> buf{};
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// The parent of a process, from /proc/PID/stat (0 when it cannot be read).
pid_t parent_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    // PID (COMM) STATE PPID ...: COMM may hold anything but ends at the last ')'.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(end + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// The propagation fields of mount `id` in a mountinfo file ("" for a
// private mount), or false when the file does not list it.
bool propagation_of(const std::string &mountinfo, unsigned long long id, std::string &fields)
{
    std::ifstream f(mountinfo);
    std::string line;
    while (std::getline(f, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [FIELD...] - TYPE SOURCE OPTIONS
        std::istringstream in(line);
        unsigned long long mount_id = 0;
        if (!(in >> mount_id) || mount_id != id)
            continue;
        std::string word;
        for (int i = 0; i < 5 && in >> word; ++i) {
        }
        fields.clear();
        while (in >> word && word != "-")
            fields += (fields.empty() ? "" : " ") + word;
        return true;
    }
    return false;
}

// In a plain chroot, whether a mount made on /run in a new namespace that
// keeps its propagation stays in it: the mount /run lies on must be shared
// with no other namespace. The chroot's own mountinfo does not list a mount
// that lies outside its root, so the processes it was started from are
// asked too (those in the same mount namespace). "" when it is safe, else
// why not.
std::string why_run_is_not_ours()
{
    struct statx st = {};
    if (statx(AT_FDCWD, "/run", 0, STATX_MNT_ID, &st) != 0 || (st.stx_mask & STATX_MNT_ID) == 0)
        return "/ is not a mount point here, and the mount /run lies on cannot be told (statx: " +
               std::string(std::strerror(errno)) + ")";
    const std::string ns = link_of("/proc/self/ns/mnt");
    std::string fields;
    bool found = propagation_of("/proc/self/mountinfo", st.stx_mnt_id, fields);
    for (pid_t pid = getppid(), steps = 0; !found && pid > 0 && steps < 64; pid = parent_of(pid), ++steps) {
        const std::string dir = "/proc/" + std::to_string(pid);
        if (link_of(dir + "/ns/mnt") == ns)
            found = propagation_of(dir + "/mountinfo", st.stx_mnt_id, fields);
        if (pid == 1)
            break;
    }
    if (!found)
        return "/ is not a mount point here (a chroot?), and no process of this mount namespace shows whether "
               "the mount /run lies on is shared, so a mount on /run might be seen outside";
    if (fields.find("shared:") != std::string::npos)
        return "/ is not a mount point here (a chroot?), and the mount /run lies on is shared (" + fields +
               "), so a mount on /run would be seen outside";
    return "";
}

} // namespace

OwnRunPlan plan_own_run()
{
    OwnRunPlan plan;
    if (geteuid() != 0) {
        plan.why_not = "a mount namespace of its own needs root";
        return plan;
    }
    // The namespace as unshare(1) makes it, tried in a child: which step
    // failed, and its errno, come back through the pipe.
    std::array<int, 2> fds{};
    if (pipe2(fds.data(), O_CLOEXEC) != 0) {
        plan.why_not = std::string("pipe: ") + std::strerror(errno);
        return plan;
    }
    const pid_t child = fork();
    if (child == 0) {
        std::array<int, 2> failed{0, 0};
        if (unshare(CLONE_NEWNS) != 0)
            failed = {1, errno};
        else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            failed = {2, errno};
        const ssize_t said = write(fds[1], failed.data(), sizeof failed);
        _exit(said == sizeof failed ? 0 : 1);
    }
    close(fds[1]);
    std::array<int, 2> failed{-1, 0};
    const ssize_t got = child > 0 ? read(fds[0], failed.data(), sizeof failed) : -1;
    close(fds[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    if (got != sizeof failed) {
        plan.why_not = "cannot try a mount namespace in a child";
    } else if (failed[0] == 1) {
        plan.why_not = std::string("cannot make a mount namespace: ") + std::strerror(failed[1]);
    } else if (failed[0] == 2 && failed[1] != EINVAL) {
        plan.why_not = std::string("cannot make a mount namespace private: ") + std::strerror(failed[1]);
    } else if (failed[0] == 2) {
        // EINVAL: / is not a mount point.
        plan.why_not = why_run_is_not_ours();
        plan.possible = plan.why_not.empty();
        plan.make_private = false;
    } else {
        plan.possible = true;
    }
    return plan;
}

std::vector<std::string> unshare_args(const OwnRunPlan &plan)
{
    if (plan.make_private)
        return {"-m"};
    return {"-m", "--propagation", "unchanged"};
}

bool take_own_run(const OwnRunPlan &plan, const char *dir)
{
    return unshare(CLONE_NEWNS) == 0 &&
           (!plan.make_private || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) &&
           mount(dir, "/run", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace model
