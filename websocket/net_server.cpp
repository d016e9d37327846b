#include "net_server.h"

#include "io_run.h"

#include <cstdio>

namespace net {

server::server() : work_(boost::asio::make_work_guard(ioc_)), threads_(2) {
    try {
        threads_[0] = std::thread([this] { run_until_stopped(ioc_, stderr); });
        threads_[1] = std::thread([this] { run_until_stopped(ioc_, stderr); });
    } catch (...) {
        // A thread that did start must not be left joinable.
        ioc_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        throw;
    }
}

server::~server() {
    ioc_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace net
