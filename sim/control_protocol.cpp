/*
 * Defines the wire format between the fpsim tool and the control socket server. A request is the
 * argument list with each argument followed by a NUL byte. A reply's first line is "ok", followed
 * by the command output, or "error: " plus the reason. kCommands lists each command with its
 * usage, argument bounds and help text, serving both argument checking and usage_text.
 * send_request connects to the Unix socket, writes the request, half-closes, then reads until the
 * server closes.
 */
#include "control_protocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim::control {
namespace {

constexpr const char* kOk = "ok";
constexpr const char* kError = "error: ";

}  // namespace

// An argument holding a NUL would decode as two arguments. For example, fail, fp_open, -12 encodes
// as "fail\0fp_open\0-12\0".
std::string encode_request(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& arg : args) {
        out += arg;
        out.push_back('\0');
    }
    return out;
}

// Only NUL-terminated pieces are kept, so bytes after the last NUL are dropped and an empty
// request gives no arguments. "a\0\0" gives "a" and then an empty string.
std::vector<std::string> decode_request(const std::string& bytes) {
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t nul = bytes.find('\0'); nul != std::string::npos; nul = bytes.find('\0', start)) {
        args.push_back(bytes.substr(start, nul - start));
        start = nul + 1;
    }
    return args;
}

std::string ok_reply(const std::string& output) { return std::string(kOk) + "\n" + output; }

std::string error_reply(const std::string& why) { return kError + why + "\n"; }

// Only the first line decides. "ok\nx\n" gives success with "x\n", and "error: busy" gives failure
// with "busy". Anything else, an empty reply included, is malformed. Lines after an error line are
// dropped.
Reply parse_reply(const std::string& reply) {
    const size_t eol = reply.find('\n');
    const std::string first = reply.substr(0, eol);
    const std::string rest = eol == std::string::npos ? "" : reply.substr(eol + 1);
    if (first == kOk) return {true, rest};
    if (first.rfind(kError, 0) == 0) return {false, first.substr(std::strlen(kError))};
    return {false, "malformed reply"};
}

// Plain data, never destroyed: the control thread may still read it at exit.
constexpr CommandSpec kCommands[] = {
    {"status", "", 0, 0, "presence, open handle, wait in progress, stored fingers"},
    {"touch", "FINGER [RESULT [KEEP_MS]]", 1, 3,
     "touch the sensor with FINGER; RESULT -1 (default) is the natural outcome"},
    {"wait-waiter", "[MS]", 0, 1, "wait until a wait is in progress (default 5000 ms)"},
    {"unplug", "", 0, 0, "detach the mouse (event 2)"},
    {"plug", "", 0, 0, "attach the mouse (event 1)"},
    {"suspend", "", 0, 0, "event 3"},
    {"resume", "", 0, 0, "event 4"},
    {"event", "N", 1, 1, "deliver event number N"},
    {"reset", "", 0, 0, "back to a fresh device (serial id and key pair 2 kept)"},
    {"fail", "FUNCTION CODE [COUNT]", 2, 3, "the next COUNT calls of FUNCTION return CODE"},
    {"delay", "FUNCTION MS [COUNT]", 2, 3, "the next COUNT calls of FUNCTION wait MS first"},
    {"calls", "", 0, 0, "calls per function since start or reset"},
    {"fingers", "", 0, 0, "the finger store: uid, key id, key index, name, finger"},
    {"enroll", "UID NAME KEY_INDEX FINGER [KEY_ID_HEX]", 4, 5, "store a finger without touches"},
    {"enroll-max", "N", 1, 1, "touches an enrolment asks for"},
    {"suid-length", "N", 1, 1, "serial id length to report"},
    {"signature-length", "N", 1, 1, "signature length to report (0: the real 64)"},
    {"version", "MAJOR MINOR PATCH", 3, 3, "firmware version to report"},
    {"key2-length", "N", 1, 1, "key 2 length to report (0: the real 64)"},
    {"decrypt-limit", "N", 1, 1, "longest key plain text to decrypt (default 128)"},
    {"list-count", "[N]", 0, 1, "record count the list calls report (none: the real one)"},
    {"identity", "", 0, 0, "serial id and public key 2"},
};

const CommandSpec* find_command(const std::string& name) {
    for (const CommandSpec& spec : kCommands) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

// Pads each usage column to 48 characters, or to two spaces past a longer one, so the help texts
// line up. A command with no arguments gets no trailing space after its name.
std::string usage_text() {
    std::string text =
        "usage: fpsim COMMAND [ARGS]\n"
        "Drives the simulated fingerprint mouse of the process that serves\n"
        "the control socket in the state directory (FPSIM_STATE_DIR).\n\n";
    for (const CommandSpec& spec : kCommands) {
        std::string call = std::string(spec.name) + (*spec.args ? " " : "") + spec.args;
        call.resize(std::max<size_t>(call.size() + 2, 48), ' ');
        text += "  " + call + spec.help + "\n";
    }
    return text;
}

// Returns nullopt when the path plus its NUL does not fit in sun_path, or when the socket,
// connect, send or read fails. Closer closes the descriptor on every return.
std::optional<std::string> send_request(const std::string& socket_path,
                                        const std::vector<std::string>& args) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    const std::string request = encode_request(args);
    for (size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. EINTR retries, and a
        // zero-byte send counts as failure.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        sent += static_cast<size_t>(n);
    }
    // The request carries no length, so half-closing the write side is the only end marker the
    // server gets.
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    // Returned raw; parse_reply is what interprets it.
    return reply;
}

}  // namespace sim::control
