#include "connection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <cstdio>
#include <stdexcept>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace ws {

namespace {
const char not_connected[] = "not connected";
}

void delete_on_strand(std::unique_ptr<stream_type> stream) noexcept {
    if (!stream) return;
    try {
        auto executor = stream->get_executor();
        asio::post(executor, [doomed = std::move(stream)]() mutable { doomed.reset(); });
    } catch (...) {
        // Nothing could be queued; the stream (wherever it ended up) is deleted
        // here, which is still safe when nothing is pending on it.
    }
}

connection::connection(std::unique_ptr<stream_type> stream) : stream_(std::move(stream)) {}

connection::connection(connection&& other) noexcept {
    std::lock_guard<std::mutex> lock(other.mutex_);
    stream_ = std::move(other.stream_);
}

connection& connection::operator=(connection&& other) {
    if (this != &other) {
        std::unique_ptr<stream_type> old;
        {
            std::scoped_lock lock(mutex_, other.mutex_);
            old = std::move(stream_);
            stream_ = std::move(other.stream_);
        }
        delete_on_strand(std::move(old));
    }
    std::printf("operator=*******\n");
    return *this;
}

connection::~connection() {
    std::printf("~connection start\n");
    try {
        close();
        std::printf("~connection  end\n");
    } catch (...) {
        // close has printed its failure; a destructor lets nothing out.
    }
    std::unique_ptr<stream_type> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left = std::move(stream_);
    }
    delete_on_strand(std::move(left));
}

std::future<std::string> connection::async_read() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_) throw std::runtime_error(not_connected);
    return std::make_shared<async::reader>()->run(*stream_);
}

std::future<void> connection::async_write(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_) throw std::runtime_error(not_connected);
    return std::make_shared<async::writer>()->run(*stream_, text);
}

void connection::close() {
    std::shared_ptr<disconnector> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::printf("stream_=>%p\n", static_cast<void*>(stream_.get()));
        if (!stream_) return;
        closing = std::make_shared<disconnector>(std::move(stream_));
    }
    std::future<void> done = closing->run();
    // The completion handler may hold the disconnector longer than we do; the
    // last owner deletes the stream, and that must happen on its strand.
    auto executor = closing->stream().get_executor();
    asio::post(executor, [last = std::move(closing)] {});
    try {
        done.get();
    } catch (const std::runtime_error& e) {
        std::printf("runtime_error \n");
        throw std::runtime_error(e.what());
    }
}

connection::disconnector::disconnector(std::unique_ptr<stream_type> stream)
    : stream_(std::move(stream)), deadline_(stream_->get_executor()) {}

std::future<void> connection::disconnector::run() {
    auto self = shared_from_this();
    std::future<void> done = promise_.get_future();
    asio::post(stream_->get_executor(), [self] {
        self->arm_deadline();
        self->stream_->async_close(websocket::close_code::normal,
                                   beast::bind_front_handler(&disconnector::on_close, self));
    });
    return done;
}

void connection::disconnector::arm_deadline() {
    websocket::stream_base::timeout limits;
    stream_->get_option(limits);
    if (limits.handshake_timeout == websocket::stream_base::none()) return;
    ++deadlines_;
    deadline_.expires_after(limits.handshake_timeout);
    deadline_.async_wait(beast::bind_front_handler(&disconnector::on_deadline, shared_from_this()));
}

void connection::disconnector::on_deadline(beast::error_code ec) {
    if (ec || closed_) return;
    // Still open: the close waits behind a write that never completes. Not
    // open: either the close frame is out and the stream's own closing timer
    // ends the close, with its time-out text, within one more time-out; or
    // the stream failed behind a stalled write and has no timer left, which
    // the second deadline covers. Closing the socket fails the write, then
    // the close.
    if (!stream_->is_open() && deadlines_ == 1) {
        arm_deadline();
        return;
    }
    beast::get_lowest_layer(*stream_).close();
}

void connection::disconnector::on_close(beast::error_code ec) {
    closed_ = true;
    deadline_.cancel();
    if (ec) {
        promise_.set_exception(std::make_exception_ptr(std::runtime_error(ec.message())));
        return;
    }
    promise_.set_value();
}

}  // namespace ws

namespace async {

std::future<std::string> reader::run(ws::stream_type& stream) {
    auto self = shared_from_this();
    std::future<std::string> result = promise_.get_future();
    // The stream outlives this initiation: it is deleted only on its strand,
    // after everything posted there before.
    asio::post(stream.get_executor(), [self, &stream] {
        stream.async_read(self->buffer_, beast::bind_front_handler(&reader::on_read, self));
    });
    return result;
}

void reader::on_read(beast::error_code ec, std::size_t) {
    if (ec) {
        promise_.set_exception(std::make_exception_ptr(std::runtime_error(ec.message())));
        std::printf("on_read runtime_error\n");
        return;
    }
    promise_.set_value(beast::buffers_to_string(buffer_.data()));
}

std::future<void> writer::run(ws::stream_type& stream, const std::string& text) {
    auto self = shared_from_this();
    std::future<void> done = promise_.get_future();
    asio::post(stream.get_executor(), [self, &stream, &text] {
        stream.async_write(asio::buffer(text), beast::bind_front_handler(&writer::on_write, self));
    });
    return done;
}

void writer::on_write(beast::error_code ec, std::size_t) {
    if (ec) {
        promise_.set_exception(std::make_exception_ptr(std::runtime_error(ec.message())));
        return;
    }
    // One write for the line and its end: other threads print meanwhile.
    std::fputs("write complete\n", stdout);
    std::fflush(stdout);
    promise_.set_value();
}

}  // namespace async
