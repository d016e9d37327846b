// Tests that start the service or use its fixed port 9000 run, as root, in a
// machine of their own: before main the process enters a new network
// namespace (loopback up) and a new mount namespace in which the service's
// data directory is an empty tmpfs. Port 9000 and the data directory there
// are theirs; the machine's own are never touched. Where the namespaces
// cannot be entered, every test of such a binary is skipped with the reason.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace wstest {

inline const char service_data_dir[] = "/opt/apps/cn.vornix.quellet/files";

inline std::string with_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

inline std::string bring_loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return with_errno("socket");
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    std::string why;
    if (ioctl(fd, SIOCGIFFLAGS, &lo) != 0) {
        why = with_errno("reading the loopback's flags");
    } else {
        lo.ifr_flags |= IFF_UP;
        if (ioctl(fd, SIOCSIFFLAGS, &lo) != 0) why = with_errno("bringing the loopback up");
    }
    close(fd);
    return why;
}

inline bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives this mount namespace an empty data directory. When the machine has
// one, a tmpfs covers it. When it has none, its nearest existing ancestor is
// covered by an overlay whose writable layer is a tmpfs, and the directory is
// made there: the machine's tree stays as it is, and what lies under that
// ancestor (a build tree, say) stays readable.
inline std::string cover_data_dir() {
    if (is_directory(service_data_dir)) {
        if (mount("tmpfs", service_data_dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return with_errno(std::string("mounting a tmpfs on ") + service_data_dir);
        return "";
    }
    std::string ancestor = service_data_dir;
    do {
        ancestor.erase(ancestor.rfind('/'));
    } while (!ancestor.empty() && !is_directory(ancestor));
    if (ancestor.empty()) return "no ancestor of the data directory to cover except /";

    char holder[] = "/tmp/fpmouse-overlay-XXXXXX";
    if (mkdtemp(holder) == nullptr) return with_errno("mkdtemp");
    const std::string upper = std::string(holder) + "/upper";
    const std::string work = std::string(holder) + "/work";
    std::string why;
    if (mount("tmpfs", holder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
        why = with_errno("mounting a tmpfs for the overlay");
    } else {
        if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) {
            why = with_errno("making the overlay's layers");
        } else {
            const std::string options = "lowerdir=" + ancestor + ",upperdir=" + upper + ",workdir=" + work;
            if (mount("overlay", ancestor.c_str(), "overlay", 0, options.c_str()) != 0)
                why = with_errno("mounting an overlay on " + ancestor);
        }
        // The overlay keeps its layers; the holder's name can go.
        umount2(holder, MNT_DETACH);
    }
    rmdir(holder);
    if (!why.empty()) return why;

    const std::string dir = service_data_dir;
    for (size_t at = ancestor.size(); at != std::string::npos;) {
        at = dir.find('/', at + 1);
        const std::string step = dir.substr(0, at);
        if (mkdir(step.c_str(), 0755) != 0 && errno != EEXIST) return with_errno("making " + step);
    }
    return "";
}

// "" once this process runs in its own network and mount namespaces; else
// why it does not. Called while the process has only one thread.
inline std::string enter_private_machine() {
    if (geteuid() != 0) return "not root";
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return with_errno("unshare of the network and mount namespaces");
    // Mounts made here must not reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return with_errno("making mounts private");
    std::string why = bring_loopback_up();
    if (why.empty()) why = cover_data_dir();
    return why;
}

// Entered before main, while the process has only one thread.
inline const std::string not_isolated_because = enter_private_machine();
inline bool isolated() { return not_isolated_because.empty(); }

inline std::string not_isolated_message() {
    return "needs a network and mount namespace of its own so as not to touch port 9000 and " +
           std::string(service_data_dir) + " of this machine (run as root with CAP_SYS_ADMIN); here: " +
           not_isolated_because;
}

// Skips every test of the binary when the namespaces could not be entered:
// no test object is made, so nothing reaches the machine's port or directory.
// gtest prints no per-test marker for that; CTest looks for this one.
class IsolationCheck : public testing::Environment {
public:
    void SetUp() override {
        if (isolated()) return;
        std::printf("[  SKIPPED ] every test here: %s\n", not_isolated_message().c_str());
        std::fflush(stdout);
        GTEST_SKIP();
    }
};
inline testing::Environment* const isolation_check = testing::AddGlobalTestEnvironment(new IsolationCheck);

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
