// Test and operator controls of the simulated mouse behind libbf63160_api.so.
// Not part of the vendor interface: only tests and the fpsim tool use it.
//
// The simulator starts on first use (any fp_ call or any function here). Its
// state (finger store, serial id, key pairs) lives in the state directory:
// FPSIM_STATE_DIR when set, else /var/lib/fpsim for root and
// $XDG_STATE_HOME/fpsim (or ~/.local/state/fpsim) for others. Set the variable
// before the first use; a test process gets its own directory that way.
// With FPSIM_PRESENT=0 the mouse starts unplugged, as when the host starts
// before the user plugs it in; plug() attaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fpsim {

// Back to a fresh device: store emptied (on disk too), present, closed,
// no failures injected, no pending touch, enrolment maximum 4, counts zeroed,
// no delays and no forced lengths or counts.
// Serial id and key pair 2 are kept (they are the device's identity).
void reset();

std::string state_dir();

// Device presence and power. Each emits its event (2, 1, 3, 4) on the
// library's event thread and returns once the callback has returned.
// unplug also ends a wait in progress with FP_ERR_USB and closes the device.
void unplug();
void plug();
void suspend();
void resume();
// Any event number, delivered like the ones above.
void emit_event(int event);
bool present();
bool is_open();
// The `nth` next call of fp_<function> (name as for fail_next) does its work,
// then unplugs the mouse as unplug() does before it returns: a detach that
// lands while the caller still holds what the call gave. False for an unknown
// name. Not for a call whose caller holds a lock that the event callback
// takes: the call waits for the callback.
bool unplug_after(const std::string& function, int nth = 1);

// A touch of the simulated finger `finger` (any name: "alice-thumb").
// result < 0: the natural outcome (match, no match, already enrolled...);
// otherwise the result byte to report (0..255).
// Delivered to the wait in progress, else kept for the next wait that starts
// within `keep_ms` milliseconds.
enum class TouchOutcome { Delivered, Queued };
TouchOutcome touch(const std::string& finger, int result = -1, int keep_ms = 5000);
// Blocks until an enrolment or verify wait is in progress; false on time-out.
bool wait_for_waiter(int timeout_ms);
bool waiting();

// The next `count` calls of fp_<function> (name with or without the "fp_"
// prefix) return `code` without doing anything. False for an unknown name.
bool fail_next(const std::string& function, int code, int count = 1);
// The next `count` calls of fp_<function> first wait `ms` milliseconds, so
// that other threads can run into a call in progress. False for an unknown name.
bool delay_next(const std::string& function, int ms, int count = 1);
// Calls per function since start or reset; every fp_ function is counted.
int call_count(const std::string& function);
std::vector<std::pair<std::string, int>> call_counts();
void reset_call_counts();

// Touches that fp_enroll_begin_Kestal asks for (1..255).
void set_enroll_max(int touches);
// Length that fp_innoGet_SUID reports (16 by default; the buffer gets 16 bytes
// of serial id either way, more with zero padding up to the reported length).
void set_suid_report_length(int length);
// Signature length reported by the signing calls; 0 restores the real 64.
void set_signature_length_override(int length);
// Version bytes 4-6 of fp_inno_get_version's second buffer.
void set_version(uint8_t major, uint8_t minor, uint8_t patch);
// Key length that fp_create_key_2 reports; 0 restores the real 64. The key
// written is 64 bytes either way.
void set_key2_report_length(uint32_t length);
// Longest plain text that fp_employ_priv_key_decrypt_data hands back (128 by
// default, the most the real library writes). A larger limit gives the host a
// longer decrypted text, written whole into its buffer.
void set_decrypt_limit(size_t bytes);
// Count that fp_sync_inno_uid and fp_sync_finger_by_uid report, whatever they
// filled (never more than 30 records); nullopt restores the real count.
void set_list_count_override(std::optional<int> count);

// The secure element's view, for checks.
struct Finger {
    std::string uid;          // up to 32 bytes
    std::vector<uint8_t> key_id;  // 16 bytes
    uint8_t key_index = 0;
    std::string name;         // up to 31 bytes
    std::string finger;       // the simulated finger that was enrolled
    std::vector<uint8_t> public_key;  // 64 bytes X||Y
};
std::vector<Finger> fingers();
// Stores a finger without touches. An empty key_id gets 16 random bytes.
// False when the store is full (20) or the sizes are out of range.
bool enroll_direct(const std::string& uid, const std::string& name, uint8_t key_index,
                   const std::string& finger, std::vector<uint8_t> key_id = {});
// Key pair 2 of the device, 64 bytes X||Y (made on first use and kept).
std::vector<uint8_t> device_public_key();
std::vector<uint8_t> serial_id();  // 16 bytes
// Public key downloaded into slot 1 (64 bytes), empty when none.
std::vector<uint8_t> slot1_public_key();

}  // namespace fpsim
