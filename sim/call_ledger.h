// Counts the calls of every vendor function, fakes the results and delays the
// calls that a test asked for (fpsim::fail_next, fpsim::delay_next) and says
// when a call is to unplug the mouse (fpsim::unplug_after).
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class CallLedger {
public:
    // Every fp_ function of the vendor interface, in the header's order.
    static constexpr std::array<const char*, 31> kFunctions = {
        "fp_init", "fp_log_option", "fp_log_open", "fp_notify", "fp_open", "fp_close",
        "fp_cancel", "fp_inno_get_version", "fp_innoGet_SUID", "fp_create_key_2",
        "fp_download_priv_key_se", "fp_download_pub_key_se", "fp_employ_priv_key_sign_data",
        "fp_employ_priv_key_decrypt_data", "fp_employ_priv_key3_sign_data",
        "fp_kestal_dwKeySM4", "fp_employ_sm4_decrypt_data", "fp_enroll_begin_Kestal",
        "fp_enroll_set_workmode", "fp_enroll_timedwait_Kestal", "fp_enroll_end_Kestal",
        "fp_enrolled_pbKey", "fp_verify_set_workmode_Kestal",
        "fp_verify_set_workmode_Kestal_UID", "fp_verify_timedwait_Kestal",
        "fp_verify_timedwait_Kestal_UID", "fp_schedule_cancel", "fp_sync_inno_uid",
        "fp_sync_finger_by_uid", "fp_delete_fid_se", "fp_delete_uid_se"};

    // Counts one call and waits out an armed delay; returns the result to
    // fake when a failure is armed.
    std::optional<int> enter(const char* function);

    // False for an unknown name or a negative count; a count of 0 disarms.
    bool fail_next(const std::string& function, int code, int count);
    // False for an unknown name or a negative value; a count of 0 disarms.
    bool delay_next(const std::string& function, int ms, int count);
    // False for an unknown name or an nth below 1.
    bool unplug_after(const std::string& function, int nth);
    // Counts one finished call against an armed unplug: true when it is due.
    bool unplug_due(const char* function);
    int count(const std::string& function) const;
    // The functions called at least once, in the header's order.
    std::vector<std::pair<std::string, int>> counts() const;
    void reset_counts();
    // Disarms the faked results, the delays and the unplugs.
    void clear_failures();

private:
    struct Entry {
        int calls = 0;
        int fail_code = 0;
        int fail_left = 0;
        int delay_ms = 0;
        int delay_left = 0;
        int unplug_in = 0;  // finished calls until the unplug; 0: none armed
    };
    // Index into kFunctions; the "fp_" prefix is optional.
    static std::optional<size_t> find(const std::string& function);

    mutable std::mutex mutex_;
    std::array<Entry, kFunctions.size()> entries_{};
};

}  // namespace sim
