// SPDX-License-Identifier: MIT
// The option scanning, from the arguments to the request it builds, up to but
// not including the device call. The input is a command file's contents and
// a list of arguments:
//   [2 bytes: file size, little-endian][file bytes][arguments, NUL-separated]
// Any argument beginning with -f reads the file written from the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

int file_fd = -1;
std::string file_arg;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    file_fd = memfd_create("command-file", 0);
    if (file_fd < 0)
        std::abort();
    file_arg = "-f/proc/self/fd/" + std::to_string(file_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    size_t fsize = data[0] | (static_cast<size_t>(data[1]) << 8);
    data += 2;
    size -= 2;
    if (fsize > size)
        fsize = size;
    if (ftruncate(file_fd, 0) != 0 || pwrite(file_fd, data, fsize, 0) != static_cast<ssize_t>(fsize))
        std::abort();

    std::vector<std::string> args{"quodlin"};
    std::string cur;
    for (size_t i = fsize; i < size; ++i) {
        if (data[i] == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    if (!cur.empty())
        args.push_back(cur);
    std::vector<const char *> argv;
    for (std::string &a : args)
        argv.push_back(a.compare(0, 2, "-f") == 0 ? file_arg.c_str() : a.c_str());
    argv.push_back(nullptr);

    CommandLine cl;
    const int rc = scan_options(static_cast<int>(args.size()), argv.data(), cl);
    if (rc != 0 && rc != -1)
        std::abort();
    if (rc == 0) {
        const Request &req = cl.request;
        // What would reach the device: a selector, and a command that fits.
        if (req.selector == nullptr || cl.cmdlen < 0 || cl.cmdlen > CMD_BUF_LEN)
            std::abort();
        if (cl.optype == TYPE_CMD && cl.cmdlen < 1)
            std::abort();
        // A port path taken is one the kernel could name, written back as
        // given (the last --port= before an option that ends the scan); a
        // serial number taken has bytes to compare.
        const char *port = nullptr;
        for (std::size_t i = 1; i < args.size() && args[i] != "--help" && args[i] != "--version"; ++i)
            if (args[i].compare(0, 7, "--port=") == 0)
                port = argv[i] + 7;
        if (port != nullptr && (req.criteria.port.depth < 1 || port_path_text(req.criteria.port) != port))
            std::abort();
        if (req.criteria.has_serial && (req.criteria.serial.empty() || req.criteria.serial.find('\0') != std::string::npos))
            std::abort();
    }
    return 0;
}
