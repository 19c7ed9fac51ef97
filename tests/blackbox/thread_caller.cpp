// SPDX-License-Identifier: MIT
// A library caller with threads: one for each PATH:SELECTOR argument (PATH
// usbfs or hidraw), all started together, each sending review_all to the
// device it selects. Once all have returned it prints "ARGUMENT RESULT" for
// each, in the order given, on stderr (stdout is the exchanges' own).
//   quodlin_thread_caller [--stop-after-ms MS] [--during PATH:SELECTOR] [--then PATH:SELECTOR] PATH:SELECTOR...
// --stop-after-ms calls dev_request_stop that long after the start, from
// the main thread; --during runs one more exchange on the main thread right
// after it, while the threads still run; --then runs one more exchange once
// the threads are done.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "library/device.h"

namespace {

int send(const std::string &what)
{
    unsigned char cmd[] = {0x02, 0x52, 0x1f, 0x03, 0x00};
    const std::size_t colon = what.find(':');
    if (colon == std::string::npos)
        return 2;
    std::string selector = what.substr(colon + 1);
    const std::string path = what.substr(0, colon);
    if (path == "hidraw")
        return dev_send_cmd_hidraw(selector.data(), cmd, sizeof cmd);
    return dev_send_cmd(selector.data(), cmd, sizeof cmd);
}

} // namespace

int main(int argc, char **argv)
{
    long stop_after_ms = -1;
    std::string then;
    std::string during;
    std::vector<std::string> each;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stop-after-ms") == 0 && i + 1 < argc)
            stop_after_ms = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--during") == 0 && i + 1 < argc)
            during = argv[++i];
        else if (std::strcmp(argv[i], "--then") == 0 && i + 1 < argc)
            then = argv[++i];
        else
            each.emplace_back(argv[i]);
    }
    std::vector<int> results(each.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < each.size(); ++i)
        threads.emplace_back([&results, &each, i] { results[i] = send(each[i]); });
    if (stop_after_ms >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));
        dev_request_stop();
    }
    const int during_result = during.empty() ? 0 : send(during);
    for (std::thread &t : threads)
        t.join();
    std::fflush(stdout);
    for (std::size_t i = 0; i < each.size(); ++i)
        std::fprintf(stderr, "%s %d\n", each[i].c_str(), results[i]);
    if (!during.empty())
        std::fprintf(stderr, "%s %d\n", during.c_str(), during_result);
    if (!then.empty())
        std::fprintf(stderr, "%s %d\n", then.c_str(), send(then));
    return 0;
}
