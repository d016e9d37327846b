// The call layer of fpmouse_offline and the program itself, against an
// in-process listener on the service's port 9000.
#include "client_calls.h"
#include "listener.h"
#include "net_server.h"
#include "isolation.h"
#include "ws_test_support.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>

using namespace wstest;

namespace {

// The exact request text the program is expected to send; the listener compares what it reads with
// it byte for byte.
const char offline_request[] = "eyAicmVxX2NtZCI6InJlcV9kZXZpY2Vfb2ZmbGluZSJ9";

// Holds one run's combined output and exit code; status stays -1 when popen fails or the child did
// not exit normally.
struct ProgramRun {
    std::string out;
    int status = -1;
};

ProgramRun run_offline_program() {
    ProgramRun run;
    // "2>&1" sends stderr into the same pipe, so the program's error lines land in out next to its
    // normal output.
    FILE* pipe = popen(FPMOUSE_OFFLINE_PATH " 2>&1", "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = pclose(pipe);
    // pclose returns a wait status, and only a normal exit yields a code; a child ended by a
    // signal shows as -1, not as a misleading number.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Blocks until the next event on the connection and returns the exception text, which the tests
// use to see how the peer closed. If a message arrives instead, the placeholder "(a message)"
// comes back so the comparison fails visibly.
std::string read_error(ws::connection& connection) {
    try {
        connection.async_read().get();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(a message)";
}

}  // namespace

TEST(OfflineClientTest, WithoutServiceConnectFailsAndTheProgramExits255) {
    ASSERT_FALSE(port_9000_taken()) << port_9000_in_use;
    EXPECT_EQ(client_connect(), -1);
    // client_release must return 0 after a failed connect and again on the already empty handle.
    EXPECT_EQ(client_release(), 0);
    EXPECT_EQ(client_release(), 0) << "releasing an empty handle does nothing";

    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = run_offline_program();
    // hang_limit bounds the run, so a program that keeps retrying fails the test instead of
    // blocking the suite.
    EXPECT_LT(std::chrono::steady_clock::now() - start, hang_limit);
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.out.find("the server not exit\n"), std::string::npos) << run.out;
    // No "send ok" means the program stopped before its send step.
    EXPECT_EQ(run.out.find("send ok"), std::string::npos) << run.out;
}

class OfflineClientServiceTest : public ::testing::Test {
protected:
    OfflineClientServiceTest() {
        // Throwing from the fixture constructor fails the test before any case runs, instead of
        // binding a second listener on a busy port.
        if (port_9000_taken()) throw std::runtime_error(port_9000_in_use);
        listener = std::make_shared<ws::connection::listener>(io.ioc_, "127.0.0.1", 9000);
    }

    // io is declared before listener, so the io context exists when the listener is built on it
    // and is destroyed after it.
    net::server io;
    std::shared_ptr<ws::connection::listener> listener;
};

TEST_F(OfflineClientServiceTest, ReplyIsCutAtNulAndTo511Bytes) {
    struct Case {
        const char* name;
        std::string reply;
        std::string received;
    };
    // A 600-byte reply must come back as 511 bytes. client_receive returns a C string, so
    // std::string stops at the first NUL and "ab\0cd" reads as "ab".
    const Case cases[] = {
        {"short reply", "QUJD", "QUJD"},
        {"longer than the buffer", std::string(600, 'r'), std::string(511, 'r')},
        {"NUL inside", std::string("ab\0cd", 5), "ab"},
        {"empty message", "", ""},
    };
    for (const Case& c : cases) {
        // The accept is requested before client_connect, so it is already pending when the client
        // connects.
        std::future<ws::connection> next = listener->accept_next();
        ASSERT_EQ(client_connect(), 0) << c.name;
        ws::connection service = next.get();
        EXPECT_EQ(client_send("request"), 0) << c.name;
        EXPECT_EQ(service.async_read().get(), "request") << c.name;
        service.async_write(c.reply).get();
        EXPECT_EQ(std::string(client_receive()), c.received) << c.name;

        // read_error blocks until the close, so it runs on its own thread while client_release
        // closes from this one.
        std::future<std::string> end = std::async(std::launch::async, [&] { return read_error(service); });
        EXPECT_EQ(client_release(), 0);
        // The test expects this close text after a clean WebSocket close; any other text means the
        // client dropped the connection without the closing handshake.
        EXPECT_EQ(end.get(), "The WebSocket stream was gracefully closed at both endpoints") << c.name;
    }
}

TEST_F(OfflineClientServiceTest, ProgramSendsTheOfflineRequestAndPrintsTheReply) {
    std::future<ws::connection> next = listener->accept_next();
    // The service side runs on its own thread because run_offline_program blocks until the program
    // exits.
    auto service = std::async(std::launch::async, [&] {
        ws::connection connection = next.get();
        std::string request = connection.async_read().get();
        const std::string reply = "QUJD";
        connection.async_write(reply).get();
        // Waiting for the close after replying shows the program shut the connection properly
        // before exiting.
        return std::make_pair(request, read_error(connection));
    });
    const ProgramRun run = run_offline_program();
    const auto [request, end] = service.get();

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(request, offline_request);
    EXPECT_EQ(end, "The WebSocket stream was gracefully closed at both endpoints");
    // Both lines must appear, with "send ok" first, so the reply is printed only after the request
    // went out.
    const size_t sent = run.out.find("send ok\n");
    const size_t reply = run.out.find("get_s***********=>QUJD\n");
    ASSERT_NE(sent, std::string::npos) << run.out;
    ASSERT_NE(reply, std::string::npos) << run.out;
    EXPECT_LT(sent, reply);
}
