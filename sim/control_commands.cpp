/*
 * Maps each control-socket command name to a handler that parses its string arguments, calls the
 * matching fpsim control and returns the text of an ok reply. run_control_command looks the name
 * up both in control_protocol's command specs and in the local table. It checks the argument count
 * against the spec, then runs the handler. A handler rejects bad input by throwing CommandError,
 * which becomes an error reply. Because the count check comes first, handlers index required
 * arguments directly and use arg_or only for optional ones.
 */
#include "control_commands.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "control_protocol.h"
#include "device_store.h"
#include "fpsim_control.h"

namespace sim {
namespace {

using Args = std::vector<std::string>;  // the command's arguments, without its name

// Thrown by number and by the handlers; only run_control_command catches it, turning why into the
// error text.
struct CommandError {
    std::string why;
};

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "0x10" gives 16 and "010" gives 8. The
// whole text must be used, so "12ms" is refused. Text that is out of range, not numeric, or
// outside low..high ends in the same CommandError.
long number(const std::string& text, long low, long high) {
    try {
        size_t used = 0;
        const long value = std::stol(text, &used, 0);
        if (used == text.size() && value >= low && value <= high) return value;
    } catch (const std::exception&) {
    }
    throw CommandError{"not a number from " + std::to_string(low) + " to " + std::to_string(high) +
                       ": " + text};
}

// A missing optional argument yields fallback without any range check; a present one must lie in
// low..high.
int arg_or(const Args& args, size_t index, int fallback, long low, long high) {
    return index < args.size() ? static_cast<int>(number(args[index], low, high)) : fallback;
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

std::string status(const Args&) {
    std::string out = "state-dir " + fpsim::state_dir() + "\n";
    out += std::string("present ") + yes_no(fpsim::present()) + "\n";
    out += std::string("open ") + yes_no(fpsim::is_open()) + "\n";
    out += std::string("waiting ") + yes_no(fpsim::waiting()) + "\n";
    out += "fingers " + std::to_string(fpsim::fingers().size()) + "\n";
    return out;
}

// args[0] exists because the spec requires at least one argument. RESULT defaults to -1. KEEP_MS
// defaults to 5000 and is capped at one day (86,400,000 ms). Any outcome other than Delivered
// prints as queued.
std::string touch(const Args& args) {
    const int result = arg_or(args, 1, -1, -1, 255);
    const int keep_ms = arg_or(args, 2, 5000, 0, 24 * 3600 * 1000);
    const auto outcome = fpsim::touch(args[0], result, keep_ms);
    return outcome == fpsim::TouchOutcome::Delivered ? "delivered\n" : "queued\n";
}

// Throwing makes the reply an error when no wait begins within MS, which defaults to 5000.
std::string wait_waiter(const Args& args) {
    const int ms = arg_or(args, 0, 5000, 0, 24 * 3600 * 1000);
    if (!fpsim::wait_for_waiter(ms)) {
        throw CommandError{"no wait started within " + std::to_string(ms) + " ms"};
    }
    return "";
}

// CODE may be any int. COUNT defaults to 1, and 0 disarms. A false result from fpsim::fail_next is
// reported as an unknown function.
std::string fail(const Args& args) {
    const int code = static_cast<int>(number(args[1], INT32_MIN, INT32_MAX));
    if (!fpsim::fail_next(args[0], code, arg_or(args, 2, 1, 0, INT32_MAX))) {
        throw CommandError{"unknown function: " + args[0]};
    }
    return "";
}

std::string delay(const Args& args) {
    const int ms = static_cast<int>(number(args[1], 0, 24 * 3600 * 1000));
    if (!fpsim::delay_next(args[0], ms, arg_or(args, 2, 1, 0, INT32_MAX))) {
        throw CommandError{"unknown function: " + args[0]};
    }
    return "";
}

std::string calls(const Args&) {
    std::string out;
    for (const auto& [function, calls] : fpsim::call_counts()) {
        out += function + " " + std::to_string(calls) + "\n";
    }
    return out;
}

std::string fingers(const Args&) {
    std::string out;
    for (const fpsim::Finger& f : fpsim::fingers()) {
        out += f.uid + "\t" + to_hex(f.key_id) + "\t" + std::to_string(f.key_index) + "\t" +
               f.name + "\t" + f.finger + "\n";
    }
    return out;
}

// Arguments are UID, NAME, KEY_INDEX (0..255), FINGER. A KEY_ID_HEX, when given, must decode to
// exactly 16 bytes; without it key_id stays empty when passed to enroll_direct.
std::string enroll(const Args& args) {
    std::vector<uint8_t> key_id;
    if (args.size() > 4) {
        auto bytes = from_hex(args[4]);
        if (!bytes || bytes->size() != 16)
            throw CommandError{"a key id is 32 hex digits: " + args[4]};
        key_id = *bytes;
    }
    const auto key_index = static_cast<uint8_t>(number(args[2], 0, 255));
    if (!fpsim::enroll_direct(args[0], args[1], key_index, args[3], key_id)) {
        throw CommandError{"not stored: store full, uid over 32 or name over 31 bytes"};
    }
    return "";
}

std::string identity(const Args&) {
    return "serial " + to_hex(fpsim::serial_id()) + "\npublic-key " +
           to_hex(fpsim::device_public_key()) + "\n";
}

// Commands that only set something and print nothing.
std::function<std::string(const Args&)> quiet(std::function<void(const Args&)> action) {
    // Wraps a void action so it fits the table's signature; exceptions the action throws still
    // reach run_control_command.
    return [action](const Args& args) {
        action(args);
        return std::string();
    };
}

using CommandTable = std::map<std::string, std::function<std::string(const Args&)>>;

// A name must also appear in kCommands, because run_control_command needs a spec as well as a
// handler.
const CommandTable& commands() {
    // Never destroyed: the control thread may still run a command at exit.
    static const CommandTable* const table = new CommandTable{
        {"status", status},
        {"touch", touch},
        {"wait-waiter", wait_waiter},
        {"unplug", quiet([](const Args&) { fpsim::unplug(); })},
        {"plug", quiet([](const Args&) { fpsim::plug(); })},
        {"suspend", quiet([](const Args&) { fpsim::suspend(); })},
        {"resume", quiet([](const Args&) { fpsim::resume(); })},
        {"event", quiet([](const Args& a) {
             fpsim::emit_event(static_cast<int>(number(a[0], INT32_MIN, INT32_MAX)));
         })},
        {"reset", quiet([](const Args&) { fpsim::reset(); })},
        {"fail", fail},
        {"delay", delay},
        {"calls", calls},
        {"fingers", fingers},
        {"enroll", enroll},
        {"enroll-max", quiet([](const Args& a) {
             fpsim::set_enroll_max(static_cast<int>(number(a[0], 1, 255)));
         })},
        {"suid-length", quiet([](const Args& a) {
             fpsim::set_suid_report_length(static_cast<int>(number(a[0], 0, 0xffff)));
         })},
        {"signature-length", quiet([](const Args& a) {
             fpsim::set_signature_length_override(static_cast<int>(number(a[0], 0, 0xffff)));
         })},
        {"version", quiet([](const Args& a) {
             fpsim::set_version(static_cast<uint8_t>(number(a[0], 0, 255)),
                                static_cast<uint8_t>(number(a[1], 0, 255)),
                                static_cast<uint8_t>(number(a[2], 0, 255)));
         })},
        {"key2-length", quiet([](const Args& a) {
             fpsim::set_key2_report_length(static_cast<uint32_t>(number(a[0], 0, UINT32_MAX)));
         })},
        {"decrypt-limit", quiet([](const Args& a) {
             fpsim::set_decrypt_limit(static_cast<size_t>(number(a[0], 0, 0xffff)));
         })},
        {"list-count", quiet([](const Args& a) {
             // With no argument the override is cleared back to nullopt; any int is accepted,
             // negatives included.
             fpsim::set_list_count_override(
                 a.empty() ? std::nullopt
                           : std::optional<int>(static_cast<int>(number(a[0], INT32_MIN, INT32_MAX))));
         })},
        {"identity", identity},
    };
    return *table;
}

}  // namespace

// A name missing from either table is unknown. The spec's min_args and max_args are checked before
// the handler runs, so "touch" alone replies "usage: touch FINGER [RESULT [KEEP_MS]]". Only
// CommandError is turned into an error reply.
std::string run_control_command(const std::vector<std::string>& args) {
    if (args.empty()) return control::error_reply("no command");
    const control::CommandSpec* spec = control::find_command(args[0]);
    const auto command = commands().find(args[0]);
    if (spec == nullptr || command == commands().end()) {
        return control::error_reply("unknown command: " + args[0]);
    }
    const Args rest(args.begin() + 1, args.end());
    if (rest.size() < spec->min_args || rest.size() > spec->max_args) {
        return control::error_reply(std::string("usage: ") + spec->name + " " + spec->args);
    }
    try {
        return control::ok_reply(command->second(rest));
    } catch (const CommandError& bad) {
        return control::error_reply(bad.why);
    }
}

}  // namespace sim
