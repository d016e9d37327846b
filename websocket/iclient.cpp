/*
 * Blocking adapter over net::client: each call starts an asynchronous operation and waits in
 * future::get. It must not be called from the client's I/O thread, because that thread has to run
 * the handlers that complete the future.
 */
#include "iclient.h"

#include <cstdio>
#include <stdexcept>

namespace net {

int Interclient::connect(const std::string&, const std::string&, const std::string&) {
    std::future<ws::connection> made = client_.async_connect("127.0.0.1", "9000", "/");
    connection_ = made.get();
    return 0;
}

std::string Interclient::read() {
    try {
        // Only std::runtime_error is caught; any other exception from the future reaches the
        // caller.
        return connection_.async_read().get();
    } catch (const std::runtime_error& e) {
        std::printf("Async exception: %s\n", e.what());
        return std::string();
    }
}

bool Interclient::write(const std::string& text) {
    try {
        connection_.async_write(text).get();
        return true;
    } catch (const std::runtime_error& e) {
        std::printf("Async client exception: %s\n", e.what());
        return false;
    }
}

}  // namespace net

int iclient_connect(net::Iclient& client, const std::string& host, const std::string& port,
                    const std::string& target) {
    client.connect(host, port, target);
    return 0;
}

std::string iclient_read(net::Iclient& client) { return client.read(); }

bool iclient_write(net::Iclient& client, const std::string& text) { return client.write(text); }
