/*
 * Keeps one shared network client behind four plain calls: client_connect creates and connects it,
 * client_send and client_receive go through it, and client_release drops it. Each received message
 * is copied into one static 512-byte buffer, so every client_receive overwrites the text returned
 * by the one before.
 */
#include "client_calls.h"

#include "iclient.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

std::shared_ptr<net::Iclient> client_handle;

constexpr std::size_t reply_size = 512;
char reply_buffer[reply_size];

// Copies text up to its first NUL, at most size - 1 bytes, and terminates it.
void copy_reply(char* out, std::size_t size, const std::string& text) {
    std::memset(out, 0, size);
    // strnlen stops at an embedded NUL or after size - 1 bytes, whichever comes first, so the last
    // byte keeps the zero from the memset; a 600-byte reply becomes its first 511 bytes.
    const std::size_t n = strnlen(text.c_str(), size - 1);
    std::memcpy(out, text.data(), n);
}

}  // namespace

int client_connect() {
    client_handle = std::make_shared<net::Interclient>();
    try {
        iclient_connect(*client_handle, "127.0.0.1", "9000", "acbd");
    } catch (const std::runtime_error&) {
        // A failed connect drops the client again, so the next client_connect starts from a new
        // object.
        client_handle.reset();
        return -1;
    }
    return 0;
}

int client_send(const char* text) {
    return iclient_write(*client_handle, std::string(text)) ? 0 : -1;
}

const char* client_receive() {
    copy_reply(reply_buffer, reply_size, iclient_read(*client_handle));
    return reply_buffer;
}

int client_release() {
    client_handle.reset();
    return 0;
}
