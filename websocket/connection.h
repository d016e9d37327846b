// ws::connection: movable owner of one open websocket stream, shared by the
// service and the offline client. Reads and writes return futures at once,
// close waits; the destructor closes. Every operation is carried by a small
// self-owning object (async::reader, async::writer, connection::disconnector)
// that fulfils a promise from its completion handler; a failure arrives as a
// std::runtime_error carrying the error's message text.
//
// Thread use: one read and one write may be outstanding at a time, and a close
// may overlap them, each from its own thread. Every operation is started on
// the stream's strand and the stream pointer is guarded by the connection's
// lock, so those threads never work on the stream at the same time.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace ws {

using stream_type = boost::beast::websocket::stream<boost::beast::tcp_stream>;

class connection {
public:
    class listener;      // listener.h: accepts clients (service)
    class connector;     // connector.h: connects to the service (client)
    class disconnector;  // below: one close

    connection() = default;
    explicit connection(std::unique_ptr<stream_type> stream);
    connection(connection&& other) noexcept;
    // Takes the other's stream; a stream held before is dropped without a
    // closing handshake. Prints "operator=*******" on every call.
    connection& operator=(connection&& other);
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    // The payload of the next whole message. Throws "not connected" at the
    // call when no stream is held.
    std::future<std::string> async_read();
    // Sends text as one message. The caller keeps text alive and unchanged
    // until the future is ready: it is sent from the caller's bytes.
    // Throws "not connected" at the call when no stream is held.
    std::future<void> async_write(const std::string& text);
    // Closing handshake with close code 1000; returns when it has ended. The
    // connection holds no stream afterwards, whether or not the close failed.
    void close();

private:
    std::mutex mutex_;  // guards stream_
    std::unique_ptr<stream_type> stream_;
};

// One close: owns the stream taken out of the connection until the closing
// handshake has ended. The close ends within twice the stream's handshake
// time-out, also while it waits behind a write that a peer which stopped
// reading never lets complete.
class connection::disconnector : public std::enable_shared_from_this<disconnector> {
public:
    explicit disconnector(std::unique_ptr<stream_type> stream);

    std::future<void> run();
    void on_close(boost::beast::error_code ec);
    void on_deadline(boost::beast::error_code ec);

    stream_type& stream() { return *stream_; }

private:
    void arm_deadline();

    // Declared first so that it goes last: the promise is released before
    // the stream is deleted.
    std::unique_ptr<stream_type> stream_;
    boost::asio::steady_timer deadline_;
    int deadlines_ = 0;    // deadlines armed so far; these two only on the strand
    bool closed_ = false;  // on_close has run
    std::promise<void> promise_;
};

// Deletes a stream on its own strand, after every operation already started
// there, so that closing its socket never races a completion.
void delete_on_strand(std::unique_ptr<stream_type> stream) noexcept;

}  // namespace ws

namespace async {

class reader : public std::enable_shared_from_this<reader> {
public:
    // Starts the read on the stream's strand and returns the future.
    std::future<std::string> run(ws::stream_type& stream);
    void on_read(boost::beast::error_code ec, std::size_t bytes);

private:
    boost::beast::flat_buffer buffer_;  // no limit of its own: the stream's applies
    std::promise<std::string> promise_;
};

class writer : public std::enable_shared_from_this<writer> {
public:
    std::future<void> run(ws::stream_type& stream, const std::string& text);
    void on_write(boost::beast::error_code ec, std::size_t bytes);

private:
    std::promise<void> promise_;
};

}  // namespace async
