// The vendor entry points: each one is counted, may be made to fail by a
// test, and never lets an exception cross into C.
#include "bf63160_api.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "fpsim_control.h"
#include "sim_runtime.h"

namespace {

// The library's own log (fp_log_open): one line per call with its result.
class VendorLog {
public:
    // Both arguments are checked before fopen, and a failed open leaves any earlier log in place.
    // Only a successful open swaps files under the lock, and the old file is closed as it is
    // replaced.
    int open(const char* path, const char* mode) {
        if (path == nullptr || mode == nullptr) return -1;
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, mode), std::fclose);
        if (!file) return -1;
        std::lock_guard<std::mutex> lock(mutex_);
        file_ = std::move(file);
        return FP_OK;
    }

    // Does nothing until an open has succeeded, so calls before fp_log_open are not recorded.
    // fp_log_open's own line is written, since call logs after the body has opened the file.
    void write(const char* function, int result) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!file_) return;
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        // strftime has no sub-second field, so the millisecond part is the remainder: 1,234 ms
        // since the epoch gives 234, printed by %03d as "234", and 5 as "005".
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000;
        std::tm local{};
        // localtime_r fills a local tm instead of a shared static one.
        localtime_r(&seconds, &local);
        char stamp[32];
        // The stamp is 19 characters plus NUL, well within 32.
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        std::fprintf(file_.get(), "%s.%03d %s => %d\n", stamp, static_cast<int>(ms), function,
                     result);
        // Each line is flushed, so the log is complete up to the last call even if the process
        // ends abruptly.
        std::fflush(file_.get());
    }

private:
    std::mutex mutex_;
    std::unique_ptr<FILE, int (*)(FILE*)> file_{nullptr, std::fclose};
};

VendorLog& vendor_log() {
    // The object is never destroyed, so its file is closed only by process exit; the per-line
    // flush leaves nothing pending.
    static VendorLog* const log = new VendorLog;  // outlives callers at exit
    return *log;
}

// Every entry point runs through here. The ledger counts the call and may return a result to fake,
// in which case body never touches the device. The result, real or faked, is logged, and a due
// unplug follows.
template <typename Body>
int call(const char* function, Body&& body) {
    try {
        sim::Simulator& simulator = sim::simulator();
        const auto faked = simulator.ledger.enter(function);
        const int result = faked ? *faked : body(simulator.device);
        vendor_log().write(function, result);
        // The detach lands after the call did its work, before the caller
        // has used what it gave.
        if (simulator.ledger.unplug_due(function)) fpsim::unplug();
        return result;
    } catch (...) {
        // This -1 also covers a throw from the log or the unplug after body ran, so the device
        // work may already be done.
        return -1;
    }
}

}  // namespace

extern "C" {

// Argument-free stub that still goes through call, so it can be counted, faked or followed by an
// unplug.
int fp_init(void) {
    return call(__func__, [](sim::SimDevice&) { return FP_OK; });
}

// Both options are ignored.
int fp_log_option(int, int) {
    return call(__func__, [](sim::SimDevice&) { return FP_OK; });
}

int fp_log_open(const char* path, const char* mode) {
    // The lambda runs inside call before call returns, so references to the parameters stay valid
    // while it runs.
    return call(__func__, [&](sim::SimDevice&) { return vendor_log().open(path, mode); });
}

int fp_notify(fp_event_callback callback, void* user) {
    return call(__func__, [&](sim::SimDevice&) {
        // The callback goes to the simulator's events rather than to the device passed in.
        sim::simulator().events.set_callback(callback, user);
        return FP_OK;
    });
}

int fp_open(uint16_t vendor_id, uint16_t product_id, int) {
    return call(__func__, [&](sim::SimDevice& d) { return d.open(vendor_id, product_id); });
}

int fp_close(void) {
    return call(__func__, [](sim::SimDevice& d) { return d.close(); });
}

int fp_cancel(void) {
    return call(__func__, [](sim::SimDevice& d) { return d.cancel(); });
}

int fp_inno_get_version(uint8_t serial[32], uint8_t info[16]) {
    return call(__func__, [&](sim::SimDevice& d) { return d.get_version(serial, info); });
}

int fp_innoGet_SUID(uint8_t* buf, uint16_t* len) {
    return call(__func__, [&](sim::SimDevice& d) { return d.get_suid(buf, len); });
}

int fp_create_key_2(fp_key_info* key) {
    return call(__func__, [&](sim::SimDevice& d) { return d.create_key_2(key); });
}

int fp_download_priv_key_se(fp_key_info* key) {
    return call(__func__, [&](sim::SimDevice& d) { return d.download_private_key(key); });
}

int fp_download_pub_key_se(fp_key_info* key) {
    return call(__func__, [&](sim::SimDevice& d) { return d.download_public_key(key); });
}

int fp_employ_priv_key_sign_data(int slot, fp_crypto_info* data) {
    return call(__func__, [&](sim::SimDevice& d) { return d.sign(slot, data); });
}

int fp_employ_priv_key_decrypt_data(int slot, fp_crypto_info* data) {
    return call(__func__, [&](sim::SimDevice& d) { return d.decrypt(slot, data); });
}

int fp_employ_priv_key3_sign_data(const uint8_t uid[32], const uint8_t key_id[16],
                                  fp_crypto_info* data) {
    return call(__func__, [&](sim::SimDevice& d) { return d.sign_with_finger(uid, key_id, data); });
}

int fp_kestal_dwKeySM4(const uint8_t* key, int len) {
    return call(__func__, [&](sim::SimDevice& d) { return d.load_sm4_key(key, len); });
}

int fp_employ_sm4_decrypt_data(fp_crypto_info* data) {
    return call(__func__, [&](sim::SimDevice& d) { return d.sm4_decrypt(data); });
}

int fp_enroll_begin_Kestal(uint8_t* max, const uint8_t uid[32]) {
    return call(__func__, [&](sim::SimDevice& d) { return d.enroll_begin(max, uid); });
}

int fp_enroll_set_workmode(uint8_t* enrolled) {
    return call(__func__, [&](sim::SimDevice& d) { return d.enroll_set_workmode(enrolled); });
}

int fp_enroll_timedwait_Kestal(fp_enroll_info* info, int timeout) {
    return call(__func__, [&](sim::SimDevice& d) { return d.enroll_wait(info, timeout); });
}

int fp_enroll_end_Kestal(fp_enroll_end_info* end, const uint8_t uid[32],
                         const fp_finger_info* finger) {
    return call(__func__, [&](sim::SimDevice& d) { return d.enroll_end(end, uid, finger); });
}

int fp_enrolled_pbKey(uint16_t finger_id, fp_enroll_info* info) {
    return call(__func__,
                [&](sim::SimDevice& d) { return d.enrolled_public_key(finger_id, info); });
}

int fp_verify_set_workmode_Kestal(void) {
    // nullptr here selects verification without a UID. The _UID variant below never passes
    // nullptr; it answers kFailed itself instead.
    return call(__func__, [](sim::SimDevice& d) { return d.verify_set_workmode(nullptr); });
}

int fp_verify_set_workmode_Kestal_UID(const uint8_t uid[32]) {
    return call(__func__, [&](sim::SimDevice& d) {
        return uid != nullptr ? d.verify_set_workmode(uid) : sim::SimDevice::kFailed;
    });
}

int fp_verify_timedwait_Kestal(identify_info_Kestal* info, int timeout) {
    // This is the same wait as the _UID variant, told apart only by the last argument.
    return call(__func__, [&](sim::SimDevice& d) { return d.verify_wait(info, timeout, false); });
}

int fp_verify_timedwait_Kestal_UID(identify_info_Kestal* info, int timeout) {
    return call(__func__, [&](sim::SimDevice& d) { return d.verify_wait(info, timeout, true); });
}

// The argument is ignored; nothing is scheduled.
int fp_schedule_cancel(int) {
    return call(__func__, [](sim::SimDevice&) { return FP_OK; });
}

int fp_sync_inno_uid(fp_uid_info** records, int* count) {
    return call(__func__, [&](sim::SimDevice& d) { return d.list_uids(records, count); });
}

int fp_sync_finger_by_uid(const uint8_t uid[32], fp_template_info** records, int* count) {
    return call(__func__, [&](sim::SimDevice& d) { return d.list_fingers(uid, records, count); });
}

int fp_delete_fid_se(const uint8_t uid[32], const uint8_t key_id[16]) {
    return call(__func__, [&](sim::SimDevice& d) { return d.delete_finger(uid, key_id); });
}

int fp_delete_uid_se(const uint8_t uid[32]) {
    return call(__func__, [&](sim::SimDevice& d) { return d.delete_user(uid); });
}

}  // extern "C"
