// The request processor of one client connection, as the connection code sees
// it: request texts in, answer texts out (both base64 of JSON).
#pragma once

#include <string>

class IFinger {
public:
    virtual ~IFinger() = default;
    // 0 when the text was queued or dropped (busy), -1 when it is not JSON.
    virtual int submit_request(const std::string& request) = 0;
    // The oldest queued answer, or "" when there is none. Never blocks.
    virtual std::string next_response() = 0;
};
