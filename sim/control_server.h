// Listens on the control socket and answers one request per connection on a
// thread of its own (see control_protocol.h). When another live simulator
// already listens there, or the socket cannot be made, it stays idle.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class ControlServer {
public:
    using Handler = std::function<std::string(const std::vector<std::string>& args)>;

    ControlServer(std::string socket_path, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    bool listening() const { return listen_fd_ >= 0; }

private:
    bool bind_socket();
    void run();
    void serve(int fd);

    std::string path_;
    Handler handler_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // a pipe that ends the poll on destruction
    std::thread thread_;
};

}  // namespace sim
