// The simulator's control socket, a Unix stream socket in its state
// directory. One request per connection: the arguments, each followed by a
// NUL byte, then the end of the stream; the reply is text whose first line is
// "ok" or "error: <why>", followed by the command's output.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim::control {

std::string encode_request(const std::vector<std::string>& args);
std::vector<std::string> decode_request(const std::string& bytes);

std::string ok_reply(const std::string& output);
std::string error_reply(const std::string& why);

struct Reply {
    bool ok = false;
    std::string text;  // the output, or the reason of an error
};
Reply parse_reply(const std::string& reply);

// The commands and their arguments, shared by the server and the tool's help.
struct CommandSpec {
    const char* name;
    const char* args;
    size_t min_args;
    size_t max_args;
    const char* help;
};
const CommandSpec* find_command(const std::string& name);
std::string usage_text();

// Client side. nullopt when no simulator listens on the socket.
std::optional<std::string> send_request(const std::string& socket_path,
                                        const std::vector<std::string>& args);

}  // namespace sim::control
