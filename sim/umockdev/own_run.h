// SPDX-License-Identifier: MIT
// A /run of a child's own, so that to the child udev runs (libudev asks
// only whether /run/udev/control is there) and its database is a
// directory of the caller's: the child gets a mount namespace of its own,
// with the directory bound on /run.
//
// Where / is a mount point the namespace is made private first, as
// unshare(1) does, so that nothing mounted in it is seen outside. In a
// plain chroot (sbuild's and many build roots') / is not one and cannot be
// made private; the namespace then keeps the propagation it has, which is
// safe when the mount that /run lies on is shared with no other namespace.
// Where that cannot be made sure of, there is no /run of its own, and the
// plan says why.
#ifndef QUODLIN_SIM_UMOCKDEV_OWN_RUN_H
#define QUODLIN_SIM_UMOCKDEV_OWN_RUN_H

#include <string>
#include <vector>

namespace model {

struct OwnRunPlan {
    bool possible = false;
    bool make_private = true; // false in a plain chroot: propagation left as it is
    std::string why_not;      // when not possible
};

// Looks at this machine, and tries the namespace in a child of its own.
OwnRunPlan plan_own_run();

// The arguments of /usr/bin/unshare that make the plan's namespace, before
// the command it runs.
std::vector<std::string> unshare_args(const OwnRunPlan &plan);

// In a child, system calls alone: the namespace, and `dir` bound on /run.
// false, with errno set, when a step fails.
bool take_own_run(const OwnRunPlan &plan, const char *dir);

} // namespace model

#endif
