// The check that ServiceProcess waits on before it lets a test talk to port
// 9000: the listening socket there must be held by its own child.
#include "service_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wstest;

TEST(ServiceProcessTest, PortListenerIsHeldOnlyByTheProcessThatHoldsItsSocket) {
    ASSERT_EQ(port_9000_listener(), "") << "nothing listens before the test";
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9000);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    ASSERT_EQ(listen(fd, 1), 0);

    const std::string inode = port_9000_listener();
    ASSERT_NE(inode, "");
    EXPECT_TRUE(holds_socket(getpid(), inode));

    // A process without the socket: a child that closed its copy.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = fork();
    if (other == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // also when the test fails first
        close(fd);
        close(ready[0]);
        close(ready[1]);  // tells the parent the socket is gone here
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 0);
    close(ready[0]);
    EXPECT_FALSE(holds_socket(other, inode));

    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    close(fd);
    EXPECT_EQ(port_9000_listener(), "");
}
