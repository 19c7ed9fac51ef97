// SPDX-License-Identifier: MIT
// Serves a scenario of the simulated reader to one program and everything it
// starts, as the black-box tests serve it to the tool: tools/try runs a shell
// under it.
//
//   quodlin-umockdev-sim --list
//   quodlin-umockdev-sim SCENARIO PROGRAM ARGS...
//
// --list prints each scenario on a line of its own: its name, two spaces,
// and what it is. Otherwise the scenario's devices appear in a umockdev
// testbed, and PROGRAM runs with UMOCKDEV_DIR naming it and umockdev's
// preload (behind the lock on opens and closes that the tests use) in
// LD_PRELOAD, so that libusb and libudev find the readers in its sysfs and
// their requests reach the device model in this process. It ends when
// PROGRAM does, with PROGRAM's exit status (128 + N for signal N), and
// takes the testbed with it; a SIGHUP or SIGTERM is passed on to PROGRAM. An unknown scenario is refused with the names
// there are, exit status 2; a program that cannot be started, 127.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "scenario.h"
#include "umockdev_testbed.h"

extern char **environ;

namespace {

int usage()
{
    std::fputs("usage: quodlin-umockdev-sim --list\n"
               "       quodlin-umockdev-sim SCENARIO PROGRAM ARGS...\n",
               stderr);
    return 2;
}

void list()
{
    for (const model::Scenario &s : model::scenarios())
        std::printf("%s  %s\n", s.name.c_str(), s.what.c_str());
}

// This process's environment, with the testbed's in place of any preload
// and testbed it had. Made before the fork: umockdev's thread runs already.
std::vector<std::string> testbed_env(const model::UmockdevBus &bus)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("UMOCKDEV_DIR=", 0) != 0)
            env.emplace_back(entry);
    }
    env.push_back("UMOCKDEV_DIR=" + bus.root_dir());
    env.push_back(std::string("LD_PRELOAD=") + QUODLIN_SIM_LD_PRELOAD);
    return env;
}

// A SIGHUP or SIGTERM that came while the program runs, for it.
volatile std::sig_atomic_t pending_signal = 0;

void note_signal(int sig) { pending_signal = sig; }

// Runs argv with the testbed's environment and waits for it; its status.
int run(const model::UmockdevBus &bus, char **argv, const sigset_t &passed_on)
{
    std::vector<std::string> env = testbed_env(bus);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // As system() does: a ^C or ^\ is for the program, and this process
    // stays to serve it until it ends. A SIGHUP or SIGTERM (a terminal that
    // closes, a kill) is passed on to it, and this process too waits for
    // its end, so that the testbed goes with both.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_int {}, old_quit {}, old_hup {}, old_term {};
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    struct sigaction pass_on {};
    pass_on.sa_handler = note_signal;
    ::sigaction(SIGHUP, &pass_on, &old_hup);
    ::sigaction(SIGTERM, &pass_on, &old_term);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("quodlin-umockdev-sim: fork");
        return 1;
    }
    if (pid == 0) {
        ::sigaction(SIGINT, &old_int, nullptr);
        ::sigaction(SIGQUIT, &old_quit, nullptr);
        ::sigaction(SIGHUP, &old_hup, nullptr);
        ::sigaction(SIGTERM, &old_term, nullptr);
        ::pthread_sigmask(SIG_UNBLOCK, &passed_on, nullptr);
        ::execvpe(argv[0], argv, envp.data());
        std::fprintf(stderr, "quodlin-umockdev-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    // One that came before the program started is passed on now.
    ::pthread_sigmask(SIG_UNBLOCK, &passed_on, nullptr);
    int status = 0;
    for (;;) {
        if (const int sig = pending_signal; sig != 0) {
            pending_signal = 0;
            ::kill(pid, sig);
        }
        if (::waitpid(pid, &status, 0) == pid)
            break;
        if (errno != EINTR) {
            std::perror("quodlin-umockdev-sim: waitpid");
            return 1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--list") {
        list();
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc < 3 || argv[1][0] == '-')
        return usage();
    // The testbed's threads, started with the bus, leave SIGHUP and
    // SIGTERM to this one, whose wait they interrupt (run).
    sigset_t passed_on;
    sigemptyset(&passed_on);
    sigaddset(&passed_on, SIGHUP);
    sigaddset(&passed_on, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &passed_on, nullptr);
    try {
        const model::UmockdevBus bus(model::scenario(argv[1]));
        return run(bus, argv + 2, passed_on);
    } catch (const std::out_of_range &e) {
        std::fprintf(stderr, "quodlin-umockdev-sim: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quodlin-umockdev-sim: %s\n", e.what());
        return 1;
    }
}
