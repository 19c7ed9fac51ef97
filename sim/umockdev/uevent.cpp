// SPDX-License-Identifier: MIT
#include "uevent.h"

#include <dirent.h>
#include <endian.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace model {

namespace {

// libudev's hash of a subsystem or devtype (MurmurHash2, seed 0), which a
// listener's socket filter compares.
std::uint32_t murmur2(const std::string &s)
{
    constexpr std::uint32_t m = 0x5bd1e995;
    // With seed 0 the state starts as the length alone, so an empty string hashes to 0.
    std::uint32_t h = static_cast<std::uint32_t>(s.size());
    std::size_t i = 0;
    for (; i + 4 <= s.size(); i += 4) {
        std::uint32_t k = 0;
        // Copied because the characters may not be aligned for a 32-bit read; the word is taken in
        // the host's byte order.
        std::memcpy(&k, s.data() + i, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
    }
    const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])); };
    // The one to three bytes left over: "usb" never enters the loop and falls through all three
    // cases, while "hidraw" leaves two bytes and starts at case 2.
    switch (s.size() - i) {
    case 3: h ^= byte(i + 2) << 16; [[fallthrough]];
    case 2: h ^= byte(i + 1) << 8; [[fallthrough]];
    case 1:
        h ^= byte(i);
        h *= m;
        break;
    default: break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// The header udev puts before the properties of every event it sends.
struct MonitorHeader {
    // Sent as raw memory, so the order and widths of the fields are the wire format: 8 bytes and
    // eight 32-bit words make 40, with no padding.
    std::array<char, 8> prefix{{'l', 'i', 'b', 'u', 'd', 'e', 'v', '\0'}};
    // The magic and the filter hashes go in big-endian order, the sizes and the offset in the
    // host's.
    std::uint32_t magic = htobe32(0xfeedcafe);
    std::uint32_t header_size = sizeof(MonitorHeader);
    std::uint32_t properties_off = sizeof(MonitorHeader);
    std::uint32_t properties_len = 0;
    std::uint32_t filter_subsystem_hash = 0;
    std::uint32_t filter_devtype_hash = 0;
    std::uint32_t filter_tag_bloom_hi = 0;
    std::uint32_t filter_tag_bloom_lo = 0;
};

std::uint64_t next_seqnum = 1;

}  // namespace

void send_uevent(const std::string &root, const std::string &syspath, const char *action)
{
    std::ifstream in(root + syspath + "/uevent");
    if (!in)
        throw std::runtime_error("no uevent file for " + syspath);
    // Each property ends in a NUL. Dropping the four characters of "/sys" turns "/sys/devices/x"
    // into the DEVPATH "/devices/x".
    std::string props = std::string("ACTION=") + action + '\0' + "DEVPATH=" + syspath.substr(4) + '\0';
    std::string subsystem;
    std::string devtype;
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        props += line + '\0';
        if (line.rfind("SUBSYSTEM=", 0) == 0)
            subsystem = line.substr(10);
        if (line.rfind("DEVTYPE=", 0) == 0)
            devtype = line.substr(8);
    }
    props += "SEQNUM=" + std::to_string(next_seqnum++) + '\0';

    MonitorHeader h;
    // Taken only once every property is in, and it counts the last NUL.
    h.properties_len = static_cast<std::uint32_t>(props.size());
    h.filter_subsystem_hash = htobe32(murmur2(subsystem));
    // Without a DEVTYPE, as for a hidraw node, the field stays 0.
    if (!devtype.empty())
        h.filter_devtype_hash = htobe32(murmur2(devtype));
    std::string msg(reinterpret_cast<const char *>(&h), sizeof h);
    msg += props;

    // Every listener under the preload has its socket here, named after
    // its descriptor number.
    DIR *d = ::opendir(root.c_str());
    if (d == nullptr)
        return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Without a socket the loop is skipped, but the directory is still closed below.
    while (fd >= 0) {
        const dirent *e = ::readdir(d);
        if (e == nullptr)
            break;
        if (std::strncmp(e->d_name, "event", 5) != 0)
            continue;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = root + "/" + e->d_name;
        // The terminating NUL must fit too, so a path that exactly fills sun_path is passed over.
        if (path.size() >= sizeof addr.sun_path)
            continue;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // A listener that has gone leaves its socket behind: nothing to tell.
        ::sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    }
    if (fd >= 0)
        ::close(fd);
    ::closedir(d);
}

}  // namespace model
