// net::Iclient: the offline client's blocking view of one websocket
// connection to the service, and its implementation net::Interclient. Each
// operation starts an asynchronous one and waits on its future.
#pragma once

#include "connection.h"
#include "net_client.h"

#include <string>

namespace net {

class Iclient {
public:
    virtual ~Iclient() = default;
    // 0, or throws std::runtime_error with the text of the failed step.
    virtual int connect(const std::string& host, const std::string& port, const std::string& target) = 0;
    // The next whole message; "" when the read failed.
    virtual std::string read() = 0;
    // true once text was sent as one message.
    virtual bool write(const std::string& text) = 0;
};

class Interclient : public Iclient {
public:
    Interclient() = default;
    // The connection goes first: its close needs the I/O thread.
    ~Interclient() override = default;

    // Always connects to "127.0.0.1", "9000", target "/", whatever is given.
    int connect(const std::string& host, const std::string& port, const std::string& target) override;
    std::string read() override;
    bool write(const std::string& text) override;

private:
    client client_;
    ws::connection connection_;
};

}  // namespace net

int iclient_connect(net::Iclient& client, const std::string& host, const std::string& port,
                    const std::string& target);
std::string iclient_read(net::Iclient& client);
bool iclient_write(net::Iclient& client, const std::string& text);
