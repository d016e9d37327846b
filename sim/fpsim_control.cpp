/*
 * Implements the fpsim controls as thin forwards to the process-wide simulator that
 * sim::simulator() returns. Device settings and store access go to its SimDevice. Injected
 * failures, delays and call counts go to its ledger. Attach, detach and power events go to its
 * event dispatcher, whose emit returns after the callback has run.
 */
#include "fpsim_control.h"

#include "sim_runtime.h"

namespace fpsim {
namespace {

// Shortcut to the simulator's device, which holds all presence, store and sensor state.
sim::SimDevice& device() { return sim::simulator().device; }

}  // namespace

// Resets the device first, then clears injected failures and zeroes the call counts in the ledger.
void reset() {
    sim::Simulator& s = sim::simulator();
    s.device.reset();
    s.ledger.clear_failures();
    s.ledger.reset_counts();
}

std::string state_dir() { return device().state_dir(); }

void unplug() {
    // The wait in progress ends with a USB error before the host hears of it.
    device().unplug();
    sim::simulator().events.emit(FP_EVENT_DETACH);
}

void plug() {
    // The device is present again before the attach event, so a callback may open it at once.
    device().plug();
    sim::simulator().events.emit(FP_EVENT_ATTACH);
}

// Suspend and resume only emit their events and leave the device state unchanged.
void suspend() { emit_event(FP_EVENT_PM_SUSPEND); }

void resume() { emit_event(FP_EVENT_PM_RESUME); }

void emit_event(int event) { sim::simulator().events.emit(event); }

bool present() { return device().present(); }

bool is_open() { return device().is_open(); }

// Forwards to the ledger, which returns false for an unknown function name.
bool unplug_after(const std::string& function, int nth) {
    return sim::simulator().ledger.unplug_after(function, nth);
}

// Forwards to the device's touch sensor, which either delivers the touch to the wait in progress
// or keeps it for keep_ms.
TouchOutcome touch(const std::string& finger, int result, int keep_ms) {
    return device().sensor().touch(finger, result, keep_ms);
}

bool wait_for_waiter(int timeout_ms) { return device().sensor().wait_for_waiter(timeout_ms); }

bool waiting() { return device().sensor().waiting(); }

bool fail_next(const std::string& function, int code, int count) {
    return sim::simulator().ledger.fail_next(function, code, count);
}

bool delay_next(const std::string& function, int ms, int count) {
    return sim::simulator().ledger.delay_next(function, ms, count);
}

int call_count(const std::string& function) { return sim::simulator().ledger.count(function); }

std::vector<std::pair<std::string, int>> call_counts() { return sim::simulator().ledger.counts(); }

void reset_call_counts() { sim::simulator().ledger.reset_counts(); }

void set_enroll_max(int touches) { device().set_enroll_max(touches); }

void set_suid_report_length(int length) { device().set_suid_report_length(length); }

void set_signature_length_override(int length) { device().set_signature_length_override(length); }

void set_version(uint8_t major, uint8_t minor, uint8_t patch) {
    device().set_version(major, minor, patch);
}

void set_key2_report_length(uint32_t length) { device().set_key2_report_length(length); }

void set_decrypt_limit(size_t bytes) { device().set_decrypt_limit(bytes); }

// nullopt restores the real count the device reports.
void set_list_count_override(std::optional<int> count) {
    device().set_list_count_override(count);
}

std::vector<Finger> fingers() { return device().fingers(); }

bool enroll_direct(const std::string& uid, const std::string& name, uint8_t key_index,
                   const std::string& finger, std::vector<uint8_t> key_id) {
    return device().enroll_direct(uid, name, key_index, finger, std::move(key_id));
}

std::vector<uint8_t> device_public_key() { return device().device_public_key(); }

std::vector<uint8_t> serial_id() { return device().serial_id(); }

std::vector<uint8_t> slot1_public_key() { return device().slot1_public_key(); }

}  // namespace fpsim
