// SPDX-License-Identifier: MIT
#include "finding/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

// Gathers a file in pieces of up to 4096 bytes until read reports the end, so its size need not be
// known beforehand.
std::string whole_file(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::array<char, 4096> buf{};
    std::string text;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        // A signal before any data arrived is no end of file, so the read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}
