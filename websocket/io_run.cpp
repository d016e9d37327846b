#include "io_run.h"

#include <exception>

namespace net {

void run_until_stopped(boost::asio::io_context& ioc, std::FILE* report) noexcept {
    for (;;) {
        try {
            ioc.run();
            return;  // run returns only once stopped: the work guard holds it
        } catch (const std::exception& e) {
            std::fprintf(report, "I/O thread: %s\n", e.what());
        } catch (...) {
            std::fprintf(report, "I/O thread: unknown exception\n");
        }
        std::fflush(report);
    }
}

}  // namespace net
