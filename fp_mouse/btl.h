// Sensor wrapper: opens and closes the mouse's sensor, reads its identity,
// evaluates enrolment touches and drives the secure element's signing and
// decryption. Callers serialise open, close and the cache fills under
// FingePrint::m_dev_mutex; BtlFinger has no lock of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bf63160_api.h"
#include "functimeout.h"

// The vendor library's initialisation has succeeded (process-wide).
extern std::atomic<bool> m_btl_inited;

// Loads the maker's SM2 key pair from "<dir>/maker_key.pem" (PEM private key).
// Called once at start-up; false when the file is missing or unusable, and
// genDeviceSign then fails.
bool load_maker_key(const std::string& dir);
bool maker_key_loaded();

// DER SEQUENCE { INTEGER r, INTEGER s } of a raw 64-byte signature r||s.
// Writes at most 72 bytes into out; returns the length, 0 on failure.
size_t sm2_signature_to_der(const unsigned char rs[64], unsigned char out[72]);

class BtlFinger {
public:
    BtlFinger();
    ~BtlFinger();
    BtlFinger(const BtlFinger&) = delete;
    BtlFinger& operator=(const BtlFinger&) = delete;

    int open(uint16_t vendor_id, uint16_t product_id);
    static int close();
    // Ends any enrolment or identification as far as the service is concerned.
    void reset();
    // Fill the device caches m_suid / m_devkey (device_state.h).
    static int getSUID();
    static int genPubkey2();
    // {public key hex, key id hex} of the finger just enrolled; empty texts
    // until the enrolment is complete.
    std::vector<std::string> getEnrolledKey();
    // Turns one enrolment touch into a step code: 0 complete, 1 more touches,
    // 2 finishing call failed, 3 finger already enrolled, 5 move the finger,
    // 6 partial or poor image, 9 USB error.
    static int getEnrollResult(int wait_result, fp_enroll_info* info, const std::string& uid,
                               const std::string& finger_name, int key_index);

    // Hex DER signature made with the device key (slot 2), "" on failure.
    std::string getSignValue(const std::string& text);
    // Signs m_suid + m_devkey with the maker's key (slot 1) into m_devsign.
    static int genDeviceSign();
    // Decrypts the SM4 key (sm4_hex) with key 2, the challenge with that key,
    // and signs challenge hex + time stamp with the finger key that
    // m_identify_info names. "" on any failure.
    std::string getPub3sign(const std::string& sm4_hex, const std::string& challenge_hex,
                            const std::string& timestamp);

    fp_enroll_info m_enroll_info;
    identify_info_Kestal m_identify_info;
    bool m_enroll_done = false;
    ThreadPool_btl m_threadpool;
};

// Copies text into a zero-filled fixed field of `size` bytes, at most `size`
// bytes of it; the one place where client texts meet fixed-size fields.
void copy_field(uint8_t* field, size_t size, const std::string& text);
