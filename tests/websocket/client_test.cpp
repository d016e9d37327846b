// The client side of the library: net::client with its connect sequence, and
// net::Interclient before it is connected.
#include "iclient.h"
#include "listener.h"
#include "net_client.h"
#include "net_server.h"
#include "ws_test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>
#include <string>

using namespace wstest;
using timeout = websocket::stream_base::timeout;

namespace {

// Waits on the connect future and returns the runtime_error's text, or "(no exception)" when it
// succeeds; the connection then returned by get() is a temporary dropped at the end of the
// statement, and exceptions of other types escape and fail the test.
std::string connect_error(net::client& client, std::uint16_t port) {
    try {
        client.async_connect("127.0.0.1", std::to_string(port), "/").get();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace

// The client never connects: the read yields an empty string and the write false, and each prints
// its error line; the inner scope ends the client before finish() so that its destructor's three
// lines are in the capture too.
TEST(InterclientTest, ReadAndWriteBeforeConnectReportNotConnected) {
    std::string got;
    bool written = true;
    StdoutCapture out;
    {
        net::Interclient client;
        got = iclient_read(client);
        written = iclient_write(client, "request");
    }
    EXPECT_EQ(out.finish(),
              "Async exception: not connected\n"
              "Async client exception: not connected\n"
              "~connection start\nstream_=>(nil)\n~connection  end\n");
    EXPECT_EQ(got, "");
    EXPECT_FALSE(written);
}

TEST(NetClientTest, ConnectWithNothingListeningIsRefused) {
    std::uint16_t port;
    {
        asio::io_context ioc;
        tcp::acceptor spare(ioc, loopback(0));
        port = spare.local_endpoint().port();
    }
    net::client client;
    EXPECT_EQ(connect_error(client, port), "Connection refused");
}

TEST(NetClientTest, HandshakeRequestAndItsTimeOut) {
    asio::io_context ioc;
    tcp::acceptor raw_listener(ioc, loopback(0));
    // Handshake time-out 1 s, no idle time-out, no keep-alive pings; the raw acceptor below takes
    // the TCP connection but never answers the HTTP upgrade.
    net::client client(timeout{1s, websocket::stream_base::none(), false});
    // The handshake, and its clock, start after this.
    const auto began = std::chrono::steady_clock::now();
    // The connect runs on its own thread because this one must accept and read the request
    // meanwhile; client and raw_listener outlive it, as error.get() is called below.
    auto error = std::async(std::launch::async, [&] { return connect_error(client, raw_listener.local_endpoint().port()); });

    tcp::socket accepted(ioc);
    raw_listener.accept(accepted);
    asio::streambuf buffer;
    asio::read_until(accepted, buffer, "\r\n\r\n");
    const std::string request(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));

    // rfind at position 0 matches only at the start, so this checks the request line as a prefix.
    EXPECT_EQ(request.rfind("GET // HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: Boost.Beast/345\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Sec-WebSocket-Extensions"), std::string::npos) << request;

    // Never answered: the connect gives up at the handshake time-out.
    EXPECT_EQ(error.get(), "The socket was closed due to a timeout");
    const auto waited = std::chrono::steady_clock::now() - began;
    // A lower bound under the 1 s time-out shows the failure came from the handshake timer and not
    // from an early error.
    EXPECT_GE(waited, 800ms);
    EXPECT_LT(waited, hang_limit);
}

TEST(NetClientTest, ConnectsToTheListenerTalksAndClosesOnDestruction) {
    net::server io;
    auto listener = std::make_shared<ws::connection::listener>(io.ioc_, "127.0.0.1", 0);
    net::client client;
    // accept_next is called before the connect so that the accepted connection lands in next.
    std::future<ws::connection> next = listener->accept_next();

    StdoutCapture out;
    std::future<ws::connection> made = client.async_connect("127.0.0.1", std::to_string(listener->port()), "/");
    // Held in an optional so the client's end can be destroyed at a chosen point while the
    // server's end lives on.
    std::optional<ws::connection> mine;
    mine.emplace(made.get());
    ws::connection server = next.get();
    // The temporary's destructor line may come from the I/O thread after the future is ready, so
    // the capture waits for it.
    out.wait_for("on_handshake ~connection \n");
    const std::string printed = out.finish();
    EXPECT_TRUE(std::regex_search(printed, std::regex("on_handshake stream_=>0x[0-9a-f]+\n"))) << printed;
    EXPECT_NE(printed.find("on_handshake ~connection \n"), std::string::npos) << printed;

    mine->async_write("ping").get();
    EXPECT_EQ(server.async_read().get(), "ping");
    server.async_write("pong").get();
    EXPECT_EQ(mine->async_read().get(), "pong");

    // Issued before the reset so a read is pending when the close frame arrives; that read answers
    // it, which the client's close waits for.
    std::future<std::string> pending = server.async_read();
    mine.reset();  // closes with code 1000 and waits for the answer
    try {
        pending.get();
        ADD_FAILURE() << "the read must fail once the client has closed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The WebSocket stream was gracefully closed at both endpoints");
    }
}
