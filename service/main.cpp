// fpmouse_server: serves the fingerprint mouse to one local websocket client
// at a time on 127.0.0.1:9000.
#include "accept_loop.h"
#include "finprint_parse.h"
#include "listener.h"
#include "net_server.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

int server_side(const char* data_dir) {
    net::server io;
    auto listener = std::make_shared<ws::connection::listener>(io.ioc_, "127.0.0.1", 9000);

    accept_state state;

    // Process-wide start-up of the request service; this first FingePrint is
    // gone before any client is served.
    std::shared_ptr<FingePrint> startup = std::make_shared<FingePrint>(std::string(data_dir));
    startup.reset();

    const std::string dir = data_dir;
    const finger_factory make_finger = [](const std::string& d) -> std::shared_ptr<IFinger> {
        return std::make_shared<FingePrint>(d);
    };
    const std::atomic<bool> never_stop{false};
    std::thread thread1(accept_loop, std::ref(state), 1, std::ref(*listener), std::cref(dir),
                        std::cref(make_finger), std::cref(never_stop));
    std::thread thread2(accept_loop, std::ref(state), 2, std::ref(*listener), std::cref(dir),
                        std::cref(make_finger), std::cref(never_stop));
    thread1.join();
    thread2.join();
    return 0;
}

int main(int, char**) {
    try {
        return server_side("/opt/apps/cn.vornix.quellet/files");
    } catch (const std::exception& e) {
        // For instance port 9000 in use: nothing was started.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
