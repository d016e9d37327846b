// Helpers for tests of the websocket library and its users: a capture of
// standard output or error that can be read while it runs, an independent
// synchronous websocket peer, and raw TCP helpers.
#pragma once

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

#include <gtest/gtest.h>

#include "failure_echo.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace wstest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The limit of a wait that ends at once when the code is right: reaching it
// means a hang, also on a busy machine under a sanitizer.
constexpr std::chrono::seconds hang_limit(30);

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

// Points a standard stream (stdout or stderr) at a temporary file until finish().
class StreamCapture {
public:
    explicit StreamCapture(FILE* stream) : stream_(stream) {
        std::fflush(stream_);
        file_ = std::tmpfile();
        saved_ = dup(fileno(stream_));
        if (file_ == nullptr || saved_ < 0) return;
        if (stream_ == stdout) failure_echo().begin(saved_);
        dup2(fileno(file_), fileno(stream_));
    }
    ~StreamCapture() {
        restore();
        if (file_ != nullptr) std::fclose(file_);
    }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    // Everything written so far; the capture goes on.
    std::string text() {
        std::fflush(stream_);
        return file_contents_so_far(file_);
    }
    // Waits until the output holds needle (lines printed by I/O threads come
    // after the futures they complete).
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = hang_limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (text().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Restores the stream and returns what was written meanwhile.
    std::string finish() {
        std::string out = text();
        restore();
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stream_);
        if (file_ != nullptr) {
            dup2(saved_, fileno(stream_));
            if (stream_ == stdout) failure_echo().end();
        }
        close(saved_);
        saved_ = -1;
    }

    FILE* stream_;
    FILE* file_ = nullptr;
    int saved_ = -1;
};

class StdoutCapture : public StreamCapture {
public:
    StdoutCapture() : StreamCapture(stdout) {}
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

// Waits until condition() holds; false when limit passed first.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = hang_limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// More bytes than the kernel buffers for a TCP socket whose peer never reads
// (tcp_wmem's largest send buffer, and some): a write of them never ends.
inline size_t more_than_socket_buffers() {
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    size_t least = 0, initial = 0, most = 0;
    if (!(limits >> least >> initial >> most)) most = 4 << 20;
    return most + (1 << 20);
}

// The descriptor, in this process, of the far end of the loopback connection
// of socket; -1 when that end is elsewhere.
inline int far_end(const tcp::socket& socket) {
    const tcp::endpoint near = socket.local_endpoint(), far = socket.remote_endpoint();
    const auto is = [](const sockaddr_in& address, const tcp::endpoint& endpoint) {
        return address.sin_family == AF_INET && ntohs(address.sin_port) == endpoint.port() &&
               ntohl(address.sin_addr.s_addr) == endpoint.address().to_v4().to_uint();
    };
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in own{}, peer{};
        socklen_t own_size = sizeof own, peer_size = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) == 0 &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 && is(own, far) && is(peer, near))
            return fd;
    }
    return -1;
}

// True while TCP socket fd holds bytes it may not send and has none on the
// way: its peer's window is shut, and no acknowledgement will free room.
inline bool window_shut(int fd) {
    int queued = 0, unsent = 0;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 && ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0 &&
           queued == unsent;
}

// True once a write on socket fd (of this process) has had to wait for room:
// only then does Asio have epoll watch it for writability.
inline bool write_waited(int fd) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec).string() != "anon_inode:[eventpoll]") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            std::istringstream fields(line);
            std::string tfd, events_key;
            int watched = -1;
            unsigned events = 0;
            if (fields >> tfd >> watched >> events_key >> std::hex >> events && tfd == "tfd:" && watched == fd)
                return (events & EPOLLOUT) != 0;
        }
    }
    return false;
}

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
