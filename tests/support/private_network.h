// Tests that use the service's fixed port 9000 run, where they may (as root),
// in a network of their own process: port 9000 there is theirs, whatever else
// runs on this machine. Elsewhere port_9000_taken() lets them refuse to start.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace wstest {

// Moves the calling thread (at start-up: the whole process) into a new
// network namespace with its loopback up. False, and nothing changed, when
// that is not allowed.
inline bool enter_private_network() {
    if (geteuid() != 0) return false;
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) return false;
    bool up = false;
    if (unshare(CLONE_NEWNET) == 0) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0) {
            lo.ifr_flags |= IFF_UP;
            up = ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
        }
        if (fd >= 0) close(fd);
        if (!up) setns(home, CLONE_NEWNET);  // a network without loopback is no use
    }
    close(home);
    return up;
}

// Entered before main, while the process has only one thread.
inline const bool in_private_network = enter_private_network();

// True when something already listens on (or holds) 127.0.0.1:9000.
inline bool port_9000_taken() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the service binds
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9000);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

inline const char port_9000_in_use[] = "port 9000 is in use by another process";

}  // namespace wstest
