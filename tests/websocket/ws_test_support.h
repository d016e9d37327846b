// Helpers for tests of the websocket library and its users: a capture of
// standard output that can be read while it runs, an independent synchronous
// websocket peer, and raw TCP helpers.
#pragma once

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <thread>

namespace wstest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// What has been written to file so far, read without moving its position.
inline std::string file_contents_so_far(FILE* file) {
    std::string text;
    if (file == nullptr) return text;
    char buffer[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fileno(file), buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// Points standard output (fd 1) at a temporary file until finish().
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(1);
        if (file_ != nullptr && saved_ >= 0) dup2(fileno(file_), 1);
    }
    ~StdoutCapture() {
        restore();
        if (file_ != nullptr) std::fclose(file_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written so far; the capture goes on.
    std::string text() {
        std::fflush(stdout);
        return file_contents_so_far(file_);
    }
    // Waits until the output holds needle (lines printed by I/O threads come
    // after the futures they complete).
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (text().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Restores standard output and returns what was written meanwhile.
    std::string finish() {
        std::string out = text();
        restore();
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }

    FILE* file_ = nullptr;
    int saved_ = -1;
};

inline tcp::endpoint loopback(std::uint16_t port) {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// An independent websocket client (plain Beast, synchronous).
class Peer {
public:
    void connect(std::uint16_t port, const std::string& target = "/") {
        ws.next_layer().connect(loopback(port));
        ws.handshake("127.0.0.1", target);
    }
    void send(const std::string& text) { ws.write(asio::buffer(text)); }
    std::string receive() {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    // The error that ends the next read ("" when a message arrived instead).
    beast::error_code read_error() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);
        return ec;
    }

    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
};

// A plain TCP client.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) { socket.connect(loopback(port)); }
    void send(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }
    // Everything the server sends until it closes the connection.
    std::string receive_all() {
        std::string out;
        char buffer[4096];
        beast::error_code ec;
        for (;;) {
            std::size_t n = socket.read_some(asio::buffer(buffer), ec);
            if (ec) break;
            out.append(buffer, n);
        }
        return out;
    }
    // The HTTP head the server sends (up to the empty line).
    std::string receive_head() {
        asio::streambuf buffer;
        beast::error_code ec;
        std::size_t n = asio::read_until(socket, buffer, "\r\n\r\n", ec);
        std::string all(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        return all.substr(0, n);
    }

    asio::io_context ioc;
    tcp::socket socket{ioc};
};

// A websocket upgrade request as a browser would send it.
inline std::string upgrade_request(const std::string& extra_fields = "") {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra_fields + "\r\n";
}

// Reads the next message into text within limit: the read's error, or
// timed_out when nothing came (the read is then cancelled and the peer is
// fit only to be closed).
inline beast::error_code read_within(Peer& peer, std::string& text, std::chrono::milliseconds limit) {
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code result;
    peer.ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        done = true;
        result = ec;
    });
    peer.ioc.restart();
    peer.ioc.run_for(limit);
    if (!done) {
        beast::error_code ignored;
        peer.ws.next_layer().cancel(ignored);
        peer.ioc.restart();
        peer.ioc.run();
        return asio::error::timed_out;
    }
    text = beast::buffers_to_string(buffer.data());
    return result;
}

// The next message, or nothing when none came within limit.
inline std::optional<std::string> receive_within(Peer& peer, std::chrono::milliseconds limit) {
    std::string text;
    if (read_within(peer, text, limit)) return std::nullopt;
    return text;
}

}  // namespace wstest
