/*
 * Runs the server end of the control socket. The constructor binds the socket at the path unless a
 * live process already answers there, opens a wake pipe and starts a thread that polls both. Each
 * accepted connection is served to completion on that thread, one at a time: the request is read
 * until the client closes its side, decoded into arguments and passed to the handler, and the
 * reply is written back before the next accept. The destructor writes to the pipe to end the poll,
 * joins the thread, then closes the socket and unlinks its file.
 */
#include "control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "control_protocol.h"

namespace sim {
namespace {

// A client that never finishes its request must not hold up the next one.
constexpr int kReadTimeoutSeconds = 2;
// A request that grows past 64 KiB ends the connection without a reply, because serve returns as
// soon as the buffered bytes exceed this.
constexpr size_t kMaxRequest = 64 * 1024;

// Copies the path with its terminating NUL. False when both do not fit in sun_path, so a path
// exactly as long as sun_path is refused.
bool make_address(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A successful connect means some process is accepting on the path. A refused connect, as for a
// file left behind by a dead process or for no file at all, counts as nobody.
bool someone_listens(const sockaddr_un& address) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool live = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return live;
}

}  // namespace

ControlServer::ControlServer(std::string socket_path, Handler handler)
    : path_(std::move(socket_path)), handler_(std::move(handler)) {
    // When binding fails no thread is started, and listening() reports false.
    if (!bind_socket()) return;
    // run polls the pipe's read end, so the pipe must exist before the thread starts. Without it
    // the socket is closed again and the server stays idle.
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    // Started last, so the thread sees listen_fd_ and wake_ already set.
    thread_ = std::thread([this] { run(); });
}

ControlServer::~ControlServer() {
    if (thread_.joinable()) {
        const char stop = 's';
        // EINTR is retried because poll in run has no time-out, and without this byte join would
        // wait forever.
        while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        // Only a server that bound the socket removes its file. An idle server, one that found
        // another simulator listening, leaves that simulator's socket in place.
        unlink(path_.c_str());
    }
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

bool ControlServer::bind_socket() {
    sockaddr_un address;
    if (!make_address(path_, address)) {
        std::fprintf(stderr, "fpsim: control socket path too long: %s\n", path_.c_str());
        return false;
    }
    // Another process that shares the state directory keeps its socket; a
    // socket left by a process that died is replaced.
    if (someone_listens(address)) return false;
    // bind fails on an existing file, so a stale one is removed first.
    unlink(path_.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // chmod leaves only the owner able to connect. listen keeps a backlog of 4 pending clients.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path_.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(fd, 4) != 0) {
        std::fprintf(stderr, "fpsim: cannot listen on %s: %s\n", path_.c_str(),
                     std::strerror(errno));
        ::close(fd);
        return false;
    }
    listen_fd_ = fd;
    return true;
}

void ControlServer::run() {
    // Entry 0 watches for new connections, entry 1 watches the wake pipe.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any activity on the pipe, whether data or a hang-up, ends the loop, even when a
        // connection is also pending.
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                serve(client);
                ::close(client);
            }
        }
    }
}

void ControlServer::serve(int fd) {
    timeval timeout{kReadTimeoutSeconds, 0};
    // With a 2 s receive timeout, read fails on a client that goes quiet, and that connection is
    // dropped without a reply.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        // The end of the stream ends the request, so a client gets its reply only after it shuts
        // down its writing side.
        if (n == 0) break;
        request.append(buf, static_cast<size_t>(n));
        if (request.size() > kMaxRequest) return;
    }
    std::string reply;
    // Exceptions from decoding or from the handler turn into an error reply instead of leaving the
    // thread.
    try {
        reply = handler_(control::decode_request(request));
    } catch (const std::exception& e) {
        reply = control::error_reply(e.what());
    }
    for (size_t sent = 0; sent < reply.size();) {
        // MSG_NOSIGNAL: a client that went away must not kill the host process.
        const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace sim
