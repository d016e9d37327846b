// ws::connection on real sockets: accepted through the listener, talking to
// an independent Beast peer.
#include "connection.h"
#include "listener.h"
#include "net_server.h"
#include "text_count.h"
#include "ws_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <sstream>
#include <vector>
#include <optional>
#include <regex>
#include <string>
#include <thread>

using namespace wstest;

namespace {

// Runs f and returns the what() of any std::exception, else "(no exception)"; used both for calls
// that throw at once and for futures' get().
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// Lines of the accept steps may still come in from the I/O threads.
int assignment_lines(const std::string& printed) {
    // Overlapping occurrences count, as in count_of; each move assignment prints this line once.
    int count = 0;
    for (size_t at = printed.find("operator=*******\n"); at != std::string::npos;
         at = printed.find("operator=*******\n", at + 1))
        ++count;
    return count;
}

// The platform's message for asio's operation_aborted, which cancelled reads, writes and closes
// report.
const std::string cancelled_text = asio::error::make_error_code(asio::error::operation_aborted).message();

// What an accept leaves behind, twice: the handshake's temporary and the
// value in the future, both emptied.
const std::string accept_leftover = "~connection start\nstream_=>(nil)\n~connection  end\n";

}  // namespace

// Each test gets its own net::server and a listener on an ephemeral loopback port with Beast's
// suggested server time-outs; listen() replaces the listener for tests that need tighter limits.
class ConnectionTest : public ::testing::Test {
protected:
    using timeout = websocket::stream_base::timeout;

    void SetUp() override { listen(timeout::suggested(beast::role_type::server)); }
    void listen(const timeout& limits) {
        // The old listener is released before the new one is made.
        listener.reset();
        listener = std::make_shared<ws::connection::listener>(io.ioc_, "127.0.0.1", 0, limits);
    }
    // The server side of a freshly connected peer.
    ws::connection connect_and_accept(Peer& peer) {
        // Asked for before the peer connects, so the future is already waiting when the connection
        // arrives.
        std::future<ws::connection> next = listener->accept_next();
        peer.connect(listener->port());
        return next.get();
    }
    // The same, once the accept's own lines are printed: the I/O thread may
    // print them after the connection has arrived, into a later capture.
    ws::connection accept(Peer& peer) {
        StdoutCapture out;
        ws::connection server = connect_and_accept(peer);
        // Each accept leaves two emptied connections, so at least two copies of their lines must
        // be in the capture before it is left.
        EXPECT_TRUE(eventually([&] { return count_of(out.text(), accept_leftover) >= 2; })) << out.text();
        return server;
    }

    // Ends a connection the way the service does: close code 1000, answered
    // by the peer (a peer that does not read would hold the close up).
    void close_both(ws::connection& server, Peer& peer) {
        // The peer reads on another thread so it is reading when the close frame comes and answers
        // it; otherwise server.close() would wait for that answer.
        auto peer_end = std::async(std::launch::async, [&] { return peer.read_error(); });
        server.close();
        EXPECT_EQ(peer_end.get(), websocket::error::closed);
        EXPECT_EQ(peer.ws.reason().code, websocket::close_code::normal);
    }

    net::server io;
    std::shared_ptr<ws::connection::listener> listener;
};

TEST_F(ConnectionTest, EmptyConnectionRefusesReadAndWriteAndClosesQuietly) {
    std::string read_error, write_error, close_error;
    StdoutCapture out;
    {
        // A default connection has no stream: read and write throw "not connected" at once, before
        // any future exists, while close returns quietly; the expected capture holds one line
        // before the destructor's three.
        ws::connection empty;
        read_error = error_of([&] { empty.async_read(); });
        write_error = error_of([&] { empty.async_write("x"); });
        close_error = error_of([&] { empty.close(); });
    }
    EXPECT_EQ(out.finish(), "stream_=>(nil)\n~connection start\nstream_=>(nil)\n~connection  end\n");
    EXPECT_EQ(read_error, "not connected");
    EXPECT_EQ(write_error, "not connected");
    EXPECT_EQ(close_error, "(no exception)");
}

TEST_F(ConnectionTest, AcceptedConnectionArrivesAfterTheHandshakeLines) {
    StdoutCapture out;
    Peer peer;
    ws::connection server = connect_and_accept(peer);
    std::string printed;
    // Two empties are left behind: the handshake's temporary and the value in
    // the future. The I/O thread may print its lines among ours.
    for (auto until = std::chrono::steady_clock::now() + hang_limit; std::chrono::steady_clock::now() < until;) {
        printed = out.text();
        if (std::count(printed.begin(), printed.end(), '\n') >= 7) break;
        std::this_thread::sleep_for(10ms);
    }
    out.finish();
    std::vector<std::string> lines;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "on_accept**************");
    // Only the first line has a fixed place; the two destructors' lines can interleave in any
    // order, so the rest are compared sorted.
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"on_accept**************", "stream_=>(nil)", "stream_=>(nil)",
                                               "~connection  end", "~connection  end", "~connection start",
                                               "~connection start"}));
    // The accepted connection still carries messages after the accept's temporaries are gone.
    peer.send("still open");
    EXPECT_EQ(server.async_read().get(), "still open");
    close_both(server, peer);
}

TEST_F(ConnectionTest, ReadYieldsWholeMessagesByteForByte) {
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        bool binary;
    };
    // Built with an explicit length of 3 so the NUL byte is kept; a plain C string would end at
    // it.
    const std::string with_nul("a\0b", 3);
    const Case cases[] = {
        {"plain text", {"hello"}, false},
        {"empty message", {""}, false},
        {"three frames", {"one ", "two ", "three"}, false},
        {"binary with NUL", {with_nul}, true},
    };
    Peer peer;
    ws::connection server = accept(peer);
    for (const Case& c : cases) {
        peer.ws.binary(c.binary);
        std::string whole;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            // The final flag is set only on the last piece, so "three frames" sends one message in
            // three frames, which the server's read joins into one string.
            peer.ws.write_some(i + 1 == c.frames.size(), asio::buffer(c.frames[i]));
            whole += c.frames[i];
        }
        EXPECT_EQ(server.async_read().get(), whole) << c.name;
    }
    close_both(server, peer);
}

TEST_F(ConnectionTest, WriteSendsOneTextMessageAndReportsBeforeTheFutureIsReady) {
    Peer peer;
    ws::connection server = accept(peer);
    const std::string long_text(10000, 'x');  // more than one 4096-byte frame
    for (const std::string& text : {std::string("answer"), long_text}) {
        StdoutCapture out;
        // Once get() returns, the "write complete" line is already printed, so the capture is
        // finished without waiting.
        server.async_write(text).get();
        EXPECT_NE(out.finish().find("write complete\n"), std::string::npos);
        EXPECT_EQ(peer.receive(), text);
        // The peer's stream tells whether the message it last read was text.
        EXPECT_TRUE(peer.ws.got_text());
    }
    close_both(server, peer);
}

TEST_F(ConnectionTest, CloseEndsPendingReadSendsCode1000AndEmptiesTheConnection) {
    Peer peer;
    ws::connection server = accept(peer);
    // The peer reads in the background so it answers the close frame the server sends.
    auto peer_end = std::async(std::launch::async, [&] { return peer.read_error(); });
    // A read pending at the close is cancelled by it and fails with operation_aborted.
    std::future<std::string> pending = server.async_read();

    StdoutCapture out;
    const std::string close_error = error_of([&] { server.close(); });
    const std::string read_error = error_of([&] { pending.get(); });
    // The read's handler prints its line on the I/O thread, possibly after the future is ready.
    const bool read_reported = out.wait_for("on_read runtime_error\n");
    const std::string printed = out.finish();

    EXPECT_EQ(close_error, "(no exception)");
    EXPECT_EQ(read_error, cancelled_text);
    EXPECT_TRUE(read_reported) << printed;
    // Anchored at the start: close prints the stream pointer, non-null here, before anything else.
    EXPECT_TRUE(std::regex_search(printed, std::regex("^stream_=>0x[0-9a-f]+\n"))) << printed;
    EXPECT_EQ(peer_end.get(), websocket::error::closed);
    EXPECT_EQ(peer.ws.reason().code, websocket::close_code::normal);
    // After close the connection is empty, as a default one is.
    EXPECT_EQ(error_of([&] { server.async_read(); }), "not connected");
    EXPECT_EQ(error_of([&] { server.async_write("late"); }), "not connected");
}

TEST_F(ConnectionTest, PeerClosingFirstFailsTheReadAndTheCloseInTheDestructor) {
    Peer peer;
    std::optional<ws::connection> server;
    // Held in an optional so its destructor runs at reset(), after the read's output is in.
    server.emplace(accept(peer));
    StdoutCapture out;
    std::future<std::string> pending = server->async_read();
    // The server's pending read answers this close frame and fails with the graceful-close
    // message.
    peer.ws.close(websocket::close_code::normal);  // answered by the pending read
    const std::string read_error = error_of([&] { pending.get(); });
    const bool read_reported = out.wait_for("on_read runtime_error\n");
    // The capture's size here marks where the destructor's output starts.
    const size_t before = out.text().size();
    server.reset();
    const std::string destroyed = out.finish().substr(before);

    EXPECT_EQ(read_error, "The WebSocket stream was gracefully closed at both endpoints");
    EXPECT_TRUE(read_reported);
    // The close of a finished stream fails; the end line is left out.
    EXPECT_TRUE(std::regex_match(destroyed,
                                 std::regex("~connection start\nstream_=>0x[0-9a-f]+\nruntime_error \n")))
        << destroyed;
}

// Boundary: exactly 16 × 1024 × 1024 = 16777216 bytes arrive whole; one byte more fails the read.
TEST_F(ConnectionTest, MessageLimitIs16MiB) {
    struct Case {
        size_t size;
        std::string error;
    };
    const Case cases[] = {
        {16u * 1024 * 1024, ""},
        {16u * 1024 * 1024 + 1, "The WebSocket message exceeded the locally configured limit"},
    };
    for (const Case& c : cases) {
        Peer peer;
        ws::connection server = accept(peer);
        const std::string big(c.size, 'm');
        // The peer writes, then reads so that it answers the server's close.
        auto peer_side = std::async(std::launch::async, [&] {
            beast::error_code ec;
            // The error is ignored: in the failing case the server may stop reading in the middle
            // of the message.
            peer.ws.write(asio::buffer(big), ec);
            if (!c.error.empty()) peer.read_error();
        });
        std::future<std::string> read = server.async_read();
        if (c.error.empty()) {
            EXPECT_EQ(read.get().size(), c.size);
            peer_side.get();
            close_both(server, peer);
        } else {
            EXPECT_EQ(error_of([&] { read.get(); }), c.error) << c.size;
            peer_side.get();
        }
    }
}

TEST_F(ConnectionTest, CloseGivesUpAtTheHandshakeTimeOutWhenThePeerNeverAnswers) {
    // Handshake time-out 1 s, idle time-out 300 s, keep-alive on: the close's wait for the answer
    // is bounded by the 1 s handshake time-out.
    listen(timeout{1s, 300s, true});
    Peer peer;  // never reads, so never answers the close frame
    ws::connection server = accept(peer);
    StdoutCapture out;
    const auto start = std::chrono::steady_clock::now();
    const std::string error = error_of([&] { server.close(); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(out.finish().find("runtime_error \n"), std::string::npos);
    EXPECT_EQ(error, "The socket was closed due to a timeout");
    // 900 ms, just under the 1 s limit, shows the close waited for the timer and did not fail at
    // once.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, hang_limit) << "the close waited for the peer";
}

TEST_F(ConnectionTest, CloseBehindAWriteToAPeerThatStoppedReadingEndsWithinTheTimeOut) {
    listen(timeout{1s, 300s, true});
    struct Case {
        const char* name;
        bool half_closed;  // else it keeps talking, so no idle rule ends it
    };
    // The talking case keeps the connection busy so no idle rule ends it; the half-closed case
    // tests the close with the peer's sending side shut.
    for (const Case c : {Case{"peer still talking", false}, Case{"peer shut its sending side", true}}) {
        Peer peer;  // a small receive buffer that it never empties
        // The socket is opened before connect so its 4096-byte receive buffer is set before the
        // connection is made.
        peer.ws.next_layer().open(tcp::v4());
        peer.ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
        ws::connection server = accept(peer);
        // The server-side socket of this connection; a negative value means it was not found.
        const int server_socket = far_end(peer.ws.next_layer());
        ASSERT_GE(server_socket, 0);

        // More than the peer's window: once that is shut and nothing is on
        // the way, no room ever frees up in the server's buffer.
        server.async_write(std::string(64 << 10, 'w')).get();
        // 64 << 10 = 65536 bytes are written first, more than the peer takes; the window must be
        // shut before any write has had to wait for room.
        ASSERT_TRUE(eventually([&] { return window_shut(server_socket); })) << c.name;
        ASSERT_FALSE(write_waited(server_socket)) << c.name << ": a write waited for room already";

        // False in the half-closed case, so the talker thread ends at once without writing.
        std::atomic<bool> talking{!c.half_closed};
        std::thread talker([&] {
            beast::error_code ec;
            while (talking && !ec) {
                peer.ws.write(asio::buffer(std::string("ping")), ec);
                // Sleeping in 50 ms steps lets talking = false stop the thread within 50 ms while
                // pings go out about every 500 ms.
                for (int i = 0; i < 10 && talking; ++i) std::this_thread::sleep_for(50ms);
            }
        });
        // Reads are drained on another thread until one throws, so the server keeps taking the
        // peer's pings.
        auto reads = std::async(std::launch::async, [&] {
            try {
                for (;;) server.async_read().get();
            } catch (const std::exception&) {
            }
        });

        // More than the buffer takes: once it waits for room, it waits for good.
        const std::string huge(more_than_socket_buffers(), 'x');
        // The future is not waited on here: this write never finishes until the close cancels it.
        std::future<void> stalled = server.async_write(huge);
        EXPECT_TRUE(eventually([&] { return write_waited(server_socket); })) << c.name << ": the write never waited";
        if (c.half_closed) {
            peer.ws.next_layer().shutdown(tcp::socket::shutdown_send);
            // With the peer's sending side shut, the server's read sees the end of the stream and
            // the read loop ends.
            EXPECT_EQ(reads.wait_for(hang_limit), std::future_status::ready) << c.name << ": the read did not end";
        }

        const auto start = std::chrono::steady_clock::now();
        // The close runs on its own thread so the wait on it can be bounded by hang_limit instead
        // of hanging the test.
        auto closing = std::async(std::launch::async, [&] { return error_of([&] { server.close(); }); });
        const bool bounded = closing.wait_for(hang_limit) == std::future_status::ready;
        talking = false;
        talker.join();
        // If the close never returned, closing the peer's socket ends it so closing.get() below
        // does not block.
        if (!bounded) peer.ws.next_layer().close();  // lets the unbounded close end
        EXPECT_TRUE(bounded) << c.name << ": close waited for ever behind the stalled write";
        // The close reports the cancelled operation, and the stalled write is cancelled with the
        // same message.
        EXPECT_EQ(closing.get(), cancelled_text) << c.name;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << c.name;
        EXPECT_EQ(error_of([&] { stalled.get(); }), cancelled_text) << c.name;
        reads.get();
    }
}

TEST_F(ConnectionTest, SilentPeerIsDroppedAtTheIdleTimeOut) {
    // Idle time-out 1 s with keep-alive pings; a peer that never reads never answers a ping, so
    // the read fails with the time-out.
    listen(timeout{1s, 1s, true});
    Peer peer;  // never reads, so never answers a ping
    ws::connection server = accept(peer);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { server.async_read().get(); }), "The socket was closed due to a timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, hang_limit);
}

TEST_F(ConnectionTest, MoveAssignmentDropsTheOldStreamWithoutACloseFrame) {
    Peer old_peer, new_peer;
    ws::connection target = accept(old_peer);
    ws::connection source = accept(new_peer);

    StdoutCapture out;
    target = std::move(source);
    // Exactly one assignment line is printed, however many lines the I/O threads add.
    EXPECT_EQ(assignment_lines(out.finish()), 1);

    const beast::error_code old_end = old_peer.read_error();
    EXPECT_TRUE(old_end) << "the old peer must lose its connection";
    // An error other than closed means the old peer lost the connection without receiving a close
    // frame.
    EXPECT_NE(old_end, websocket::error::closed) << "no close frame may be sent";
    // The moved-from connection is empty afterwards.
    EXPECT_EQ(error_of([&] { source.async_read(); }), "not connected");
    new_peer.send("moved");
    EXPECT_EQ(target.async_read().get(), "moved");
    close_both(target, new_peer);

    ws::connection a, b;
    StdoutCapture empty_out;
    // Assigning one empty connection to another still prints the assignment line once.
    a = std::move(b);
    EXPECT_EQ(assignment_lines(empty_out.finish()), 1);
}
