// The listener and its accept-and-handshake operation on a spare port.
#include "listener.h"
#include "net_server.h"
#include "ws_test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

using namespace wstest;
using timeout = websocket::stream_base::timeout;

class ListenerTest : public ::testing::Test {
protected:
    std::shared_ptr<ws::connection::listener> make(std::uint16_t port,
                                                   const timeout& limits = timeout::suggested(beast::role_type::server)) {
        return std::make_shared<ws::connection::listener>(io.ioc_, "127.0.0.1", port, limits);
    }

    net::server io;
};

TEST_F(ListenerTest, StartUpFailsWithTheSystemTextAndPrintsNothing) {
    // Holds a system-chosen port open, so the first case below binds a port that is already taken.
    auto first = make(0);
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* error;  // nullptr: any text
    };
    const Case cases[] = {
        {"127.0.0.1", first->port(), "Address already in use"},
        {"not-an-address", 0, nullptr},
    };
    // Each case gets its own capture, so a stray print is charged to the case that made it.
    for (const Case& c : cases) {
        StdoutCapture out;
        // A sentinel that no exception text equals, so the nullptr case can still tell "threw
        // anything" from "did not throw".
        std::string error = "(no exception)";
        try {
            std::make_shared<ws::connection::listener>(io.ioc_, c.host, c.port);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(out.finish(), "") << c.host;
        if (c.error != nullptr)
            EXPECT_EQ(error, c.error) << c.host;
        else
            EXPECT_NE(error, "(no exception)") << c.host;
    }
}

TEST_F(ListenerTest, ListensWithBacklog128) {
    auto listener = make(0);
    // For a listening socket ss shows the backlog in its Send-Q column.
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(listener->port()) + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    // With -H ss prints no header, so the first line is the listening socket itself, or nothing
    // when no socket matched.
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    // No line, or a failing ss, skips the test rather than failing it, since the tool may be
    // missing.
    if (!got || status != 0) GTEST_SKIP() << "ss is not available";
    char state[32] = {};
    unsigned long queued = 0, backlog = 0;
    // Reads the State, Recv-Q and Send-Q columns; for example "LISTEN 0 128 ..." gives backlog
    // 128.
    ASSERT_EQ(std::sscanf(line, "%31s %lu %lu", state, &queued, &backlog), 3) << line;
    EXPECT_STREQ(state, "LISTEN");
    EXPECT_EQ(backlog, 128u) << line;
}

TEST_F(ListenerTest, HandshakeResponseCarriesTheServerFieldAndNoExtension) {
    struct Case {
        const char* name;
        std::string request;
        bool upgraded;
    };
    const Case cases[] = {
        {"upgrade offering permessage-deflate",
         upgrade_request("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"), true},
        {"plain HTTP GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
    };
    auto listener = make(0);
    for (const Case& c : cases) {
        // The accept is started before the client connects, so the client's request meets a
        // waiting handshake.
        std::future<ws::connection> next = listener->accept_next();
        RawClient client(listener->port());
        client.send(c.request);
        const std::string head = client.receive_head();
        EXPECT_NE(head.find("\r\nServer: Boost.Beast/345\r\n"), std::string::npos) << c.name << "\n" << head;
        EXPECT_EQ(head.find("Sec-WebSocket-Extensions"), std::string::npos) << c.name << "\n" << head;
        // rfind from position 0 is a starts-with test: only the upgrade may get a 101 status line.
        EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0) == 0, c.upgraded) << c.name << "\n" << head;
        if (c.upgraded) {
            // An optional defers construction until get() succeeds; its destructor, which closes,
            // runs at the end of this block, after the client socket has gone.
            std::optional<ws::connection> accepted;
            EXPECT_NO_THROW(accepted.emplace(next.get())) << c.name;
            client.socket.close();  // gone first, so the connection's close ends at once
        } else {
            EXPECT_THROW(next.get(), std::runtime_error) << c.name;
            // receive_all reads until the server closes; finding no further HTTP text shows the
            // refusal was followed by a close, not another response.
            EXPECT_EQ(client.receive_all().find("HTTP/"), std::string::npos) << "connection closed after the refusal";
        }
    }
}

TEST_F(ListenerTest, SilentClientIsCutOffAtTheHandshakeTimeOut) {
    // Handshake time-out of one second, idle time-out of 300 seconds, keep-alive pings on.
    auto listener = make(0, timeout{1s, 300s, true});
    StdoutCapture out;
    // Before the client comes: the server may start the clock before the
    // client's connect returns.
    const auto start = std::chrono::steady_clock::now();
    std::future<ws::connection> next = listener->accept_next();
    RawClient silent(listener->port());
    std::string error;
    try {
        next.get();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string received = silent.receive_all();
    EXPECT_EQ(out.finish(), "on_accept**************\n");
    EXPECT_EQ(error, "The socket was closed due to a timeout");
    // With a one-second handshake time-out the cut cannot come much earlier; 900ms leaves room for
    // timer and clock slack.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, hang_limit);
    EXPECT_EQ(received, "") << "the server closes without a word";
}

// Which pending future receives which client is not fixed, so the checks only require two distinct
// payloads, each from one of the two peers.
TEST_F(ListenerTest, TwoPendingAcceptsDeliverTwoDifferentClients) {
    auto listener = make(0);
    std::future<ws::connection> first = listener->accept_next();
    std::future<ws::connection> second = listener->accept_next();
    Peer a, b;
    a.connect(listener->port());
    b.connect(listener->port());
    ws::connection one = first.get();
    ws::connection two = second.get();
    a.send("from a");
    b.send("from b");
    const std::string got_one = one.async_read().get();
    const std::string got_two = two.async_read().get();
    EXPECT_NE(got_one, got_two);
    EXPECT_TRUE((got_one == "from a" || got_one == "from b")) << got_one;
    EXPECT_TRUE((got_two == "from a" || got_two == "from b")) << got_two;
    // Drop the peers first so that the connections' closes end at once.
    a.ws.next_layer().close();
    b.ws.next_layer().close();
}
