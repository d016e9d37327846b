// The simulated mouse behind the vendor interface: presence and the open
// handle, its identity (serial id, key pair 2), the secure element's slots and
// finger store, and the enrolment and verify sessions. One method per fp_
// call, with the same arguments and results; thread-safe.
//
// Results: 0 success; FP_ERR_USB when the device is absent or not open (and
// for a wait that an unplug or close ends); FP_ERR_CANCELLED for a cancelled
// wait; FP_ERR_STORE_FULL when an enrolment cannot be stored; -1 for anything
// else (bad argument, wrong state, nothing found, a wait's time-out).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bf63160_api.h"
#include "device_store.h"
#include "fpsim_control.h"
#include "touch_sensor.h"

namespace sim {

class SimDevice {
public:
    static constexpr int kFailed = -1;
    static constexpr size_t kStoreCapacity = 20;
    static constexpr uint8_t kNoMatch = 1;
    static constexpr std::array<uint8_t, 3> kDefaultVersion = {1, 0, 0};
    static constexpr int kDefaultEnrollMax = 4;
    static constexpr int kSerialSize = 16;
    // The caller's buffer for a decrypted key holds 128 bytes.
    static constexpr size_t kDefaultDecryptLimit = 128;

    SimDevice(std::string state_dir, uint16_t vendor_id, uint16_t product_id);

    const std::string& state_dir() const { return store_.dir(); }

    int open(uint16_t vendor_id, uint16_t product_id);
    int close();
    int cancel();

    int get_version(uint8_t serial[32], uint8_t info[16]);
    int get_suid(uint8_t* buf, uint16_t* len);

    int create_key_2(fp_key_info* key);
    int download_private_key(fp_key_info* key);
    int download_public_key(fp_key_info* key);
    int sign(int slot, fp_crypto_info* data);
    int decrypt(int slot, fp_crypto_info* data);
    int sign_with_finger(const uint8_t uid[32], const uint8_t key_id[16], fp_crypto_info* data);
    int load_sm4_key(const uint8_t* key, int len);
    int sm4_decrypt(fp_crypto_info* data);

    int enroll_begin(uint8_t* max, const uint8_t uid[32]);
    int enroll_set_workmode(uint8_t* enrolled);
    int enroll_wait(fp_enroll_info* info, int timeout_ms);
    int enroll_end(fp_enroll_end_info* end, const uint8_t uid[32], const fp_finger_info* finger);
    int enrolled_public_key(uint16_t finger_id, fp_enroll_info* info);

    // uid null: any enrolled finger may match.
    int verify_set_workmode(const uint8_t* uid);
    // scoped: only fingers of the uid given to the work mode may match.
    int verify_wait(identify_info_Kestal* info, int timeout_ms, bool scoped);

    int list_uids(fp_uid_info** records, int* count);
    int list_fingers(const uint8_t uid[32], fp_template_info** records, int* count);
    int delete_finger(const uint8_t uid[32], const uint8_t key_id[16]);
    int delete_user(const uint8_t uid[32]);

    // --- controls ---
    void reset();
    void unplug();
    void plug();
    bool present();
    bool is_open();
    TouchSensor& sensor() { return sensor_; }
    void set_enroll_max(int touches);
    void set_suid_report_length(int length);
    void set_signature_length_override(int length);
    void set_version(uint8_t major, uint8_t minor, uint8_t patch);
    void set_key2_report_length(uint32_t length);
    void set_decrypt_limit(size_t bytes);
    void set_list_count_override(std::optional<int> count);
    std::vector<fpsim::Finger> fingers();
    bool enroll_direct(const std::string& uid, const std::string& name, uint8_t key_index,
                       const std::string& finger, std::vector<uint8_t> key_id);
    std::vector<uint8_t> device_public_key();
    std::vector<uint8_t> serial_id();
    std::vector<uint8_t> slot1_public_key();

private:
    struct EnrollSession {
        bool active = false;
        int accepted = 0;    // touches that gave result 0
        std::string finger;  // the finger of the first accepted touch
    };

    // Callers hold mutex_.
    int check_ready() const;
    void end_sessions();
    const Bytes* slot_private_key(int slot) const;
    int write_signature(const Bytes& private_key, fp_crypto_info* data) const;
    const StoredFinger* find_finger(const std::string& uid, const uint8_t key_id[16]) const;
    uint16_t unused_finger_id() const;
    StoredFinger make_finger(std::string uid, std::string name, uint8_t key_index,
                             std::string finger, Bytes key_id) const;
    void save_fingers();

    const uint16_t vendor_id_;
    const uint16_t product_id_;
    DeviceStore store_;
    TouchSensor sensor_;

    std::mutex mutex_;
    Identity identity_;
    std::vector<StoredFinger> fingers_;
    bool present_ = true;
    bool open_ = false;
    EnrollSession enroll_;
    std::optional<std::string> verify_uid_;
    Bytes slot1_private_;
    Bytes slot1_public_;
    Bytes sm4_key_;
    int enroll_max_ = kDefaultEnrollMax;
    int suid_report_length_ = kSerialSize;
    uint32_t signature_length_override_ = 0;
    std::array<uint8_t, 3> version_{kDefaultVersion};
    uint32_t key2_report_length_ = 0;  // 0: the real length
    size_t decrypt_limit_ = kDefaultDecryptLimit;
    std::optional<int> list_count_override_;
};

}  // namespace sim
