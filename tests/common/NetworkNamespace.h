// Test helper: moves the calling process (a re-run test, see
// PrivateInstallRoot.h) into a network namespace of its own with only loopback
// up, so fixed ports and interface names cannot meet other tests'.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace cvtest {

inline bool OwnNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

} // namespace cvtest
