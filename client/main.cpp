// fpmouse_offline: tells the running service that the device has gone
// offline and prints its answer.
#include "client_calls.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace {
// { "req_cmd":"req_device_offline"} in base64
const char offline_request[] = "eyAicmVxX2NtZCI6InJlcV9kZXZpY2Vfb2ZmbGluZSJ9";
}

int main() {
    int connected;
    try {
        connected = client_connect();
    } catch (const std::exception& e) {
        // The client object could not be made (no I/O context or thread).
        std::printf("%s\n", e.what());
        return -1;
    }
    if (connected != 0) {
        std::printf("the server not exit\n");
        return -1;
    }

    char request[256] = {};
    std::memcpy(request, offline_request, sizeof offline_request - 1);
    if (client_send(request) == 0) std::printf("send ok\n");

    const char* reply = client_receive();
    if (reply[0] != '\0') std::printf("get_s***********=>%s\n", reply);

    client_release();
    return 0;
}
