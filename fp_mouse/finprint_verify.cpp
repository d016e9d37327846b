// Verification: "req_sys_verify" identifies any enrolled finger; the
// authentication identifies a finger of one uid and signs the client's
// challenge with that finger's own key.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "codec.h"
#include "device_state.h"
#include "finprint_parse.h"
#include "logger.h"
#include "request_json.h"
#include "status.h"

namespace {

// Keeps the uid bytes up to the first NUL; a field filled to its full size with no NUL is kept
// whole.
std::string identified_uid(const identify_info_Kestal& info) {
    const char* uid = reinterpret_cast<const char*>(info.uid);
    return std::string(uid, strnlen(uid, sizeof info.uid));
}

// Encodes every byte of the key id field, trailing zero bytes too, so the text always has the
// field's full length.
std::string identified_key_id(const identify_info_Kestal& info) {
    const unsigned char* key_id = info.key_id;
    return bytes_to_hex(key_id, sizeof info.key_id);
}

// Whole seconds of the system clock since the epoch.
std::string time_stamp() {
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // 24 bytes hold any long long in decimal (at most 20 characters with the sign) plus the
    // terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%lld", seconds);
    return text;
}

}  // namespace

std::string FingePrint::process_sys_verify(std::string request) {
    RequestDoc doc(request);
    LOGD("start verify\n");
    JsonAnswer answer;

    // Puts the sensor into identification against all enrolled fingers; a nonzero result ends the
    // request with a device error and no wait.
    int retval = fp_verify_set_workmode_Kestal();
    LOGD("***fp_verify_Kestal retval :%d***\n", retval);
    if (retval != 0) {
        answer.status(STATUS_DEVICE_ERROR, msg::kDeviceError);
        LOGE("ack err, end verify loop\n");
    } else {
        {
            std::lock_guard<std::mutex> lock(m_dev_mutex);
            m_verifying = true;
        }
        LOGI("submit retval =%d\n", 0);
        // No count-down: only a touch, an error or a cancel ends this wait.
        identify_info_Kestal& info = m_btl.m_identify_info;
        retval = fp_verify_timedwait_Kestal(&info, 0);
        LOGI("fp_verify_timedwait_Kestal retval :%d errorno :%d\n", retval, info.result);
        // A USB failure also forces the close further down, even if m_init_ok is already false.
        if (retval == FP_ERR_USB) {
            answer.status(STATUS_DEVICE_IO);
        } else if (retval == 0 && info.result != 0) {
            answer.status(STATUS_NOT_MATCH, msg::kNotMatch);
            fp_schedule_cancel(1);
        } else if (retval == 0) {
            {
                std::lock_guard<std::mutex> lock(m_dev_mutex);
                m_verifying = false;
            }
            // The members are read from the identify record before m_btl.reset(), which runs after
            // them.
            answer.member("keyId", identified_key_id(info));
            answer.member("uid", identified_uid(info));
            answer.member("keyIndex", static_cast<int>(info.key_index));
            fp_schedule_cancel(1);
            m_btl.reset();
        }
        // Any other result (a cancel among them) leaves the answer "{}".
    }

    LOGD("***retval***:%d\n", retval);
    const std::string json = answer.json();
    LOGD("process_verify send m_buf:%s\n", json.c_str());
    const std::string encoded = encode_answer(json);

    {
        // The close and the m_init_ok update happen under m_dev_mutex, the lock the device cache
        // getters take.
        std::lock_guard<std::mutex> lock(m_dev_mutex);
        // After a USB error the device is closed even when not marked open.
        if (retval == FP_ERR_USB || m_init_ok.load()) {
            if (BtlFinger::close() == 0) LOGD("deinit ok\n");
            m_init_ok = false;
        }
        LOGD("process_sys_verify end\n");
    }
    return encoded;
}

std::string FingePrint::process_verify(std::string request) {
    RequestDoc doc(request);
    LOGD("start verify %s\n", doc.decoded().c_str());
    JsonAnswer answer;

    // A uid in the request replaces the connection's current uid; a request without one verifies
    // against the uid kept from an earlier request, e.g. "u1" from the previous call.
    const std::string request_uid = doc.get_string("uid");
    int retval = 0;
    // The uid goes to the sensor as a 32-byte field: a longer one is refused
    // before any sensor call, and the current uid stays as it was.
    if (request_uid.size() > FP_UID_SIZE) {
        LOGE("uid longer than %d bytes\n", FP_UID_SIZE);
        answer.status(STATUS_NOT_MATCH, msg::kNotMatch);
        retval = -1;
    } else {
        std::string uid;
        {
            std::lock_guard<std::mutex> lock(m_uid_mutex);
            if (doc.has_string("uid")) m_uid = request_uid;
            uid = m_uid;
        }

        // The field is sized by FP_UID_SIZE, and the size check above guarantees the uid fits in
        // it.
        uint8_t uid_field[FP_UID_SIZE];
        copy_field(uid_field, sizeof uid_field, uid);
        retval = fp_verify_set_workmode_Kestal_UID(uid_field);
        LOGD("***fp_verify_Kestal retval :%d***\n", retval);
        if (retval != 0) {
            answer.status(STATUS_DEVICE_ERROR, msg::kDeviceError);
            LOGD("ack err, end verify loop\n");
        } else {
            {
                std::lock_guard<std::mutex> lock(m_dev_mutex);
                m_verifying = true;
            }
            identify_info_Kestal& info = m_btl.m_identify_info;
            // The vendor wait runs on m_btl's pool while this thread counts down from
            // m_wait_seconds. With 30, the cancel is sent after 30 one-second slices, and -1000
            // comes back only if the wait returns within the next second.
            retval = m_btl.m_threadpool.submit(m_wait_seconds.load(), fp_verify_timedwait_Kestal_UID, &info, 0);
            LOGD("fp_verify_timedwait_Kestal retval =%d\n ", retval);
            if (retval == -1000) {
                answer.status(STATUS_TIMEOUT, msg::kTimeout);
            } else {
                LOGD("submit retval =%d\n", retval);
                // Cancelled by a capture stop or a device event: no answer,
                // and the sensor stays open.
                if (retval == FP_ERR_CANCELLED) return std::string();
                LOGD("fp_verify_timedwait_Kestal retval :%d errorno :%d\n", retval, info.result);
                // Any other failure of the wait gives "not match", without the schedule cancel
                // used when the sensor reports a mismatch.
                if (retval != 0) {
                    answer.status(STATUS_NOT_MATCH, msg::kNotMatch);
                    LOGD("verify not match\n");
                } else if (info.result != 0) {
                    answer.status(STATUS_NOT_MATCH, msg::kNotMatch);
                    fp_schedule_cancel(1);
                } else {
                    {
                        std::lock_guard<std::mutex> lock(m_dev_mutex);
                        m_verifying = false;
                    }
                    // The raw writer opens a "data" object, so every member up to the matching
                    // EndObject lands inside it, with "devices" nested in turn. The status added
                    // after it sits at the top level.
                    JsonAnswer::Writer& w = answer.w();
                    w.Key("data");
                    w.StartObject();
                    const std::string challenge = doc.get_string("challengevalue");
                    const std::string sm4 = doc.get_string("sm4Str");
                    const std::string stamp = time_stamp();
                    answer.member("timeStamp", stamp);
                    // Signed while the identify record still names the matched finger.
                    answer.member("signInfo", m_btl.getPub3sign(sm4, challenge, stamp));
                    answer.member("keyId", identified_key_id(info));
                    answer.member("uid", identified_uid(info));
                    w.Key("devices");
                    w.StartObject();
                    // getDeviceId takes m_dev_mutex itself, and it is not held here.
                    answer.member("deviceId", getDeviceId());
                    answer.member("deviceType", m_device_type.load());
                    w.EndObject();
                    answer.member("keyIndex", static_cast<int>(info.key_index));
                    w.EndObject();
                    answer.status(STATUS_SUCCESS, msg::kSuccess);
                    fp_schedule_cancel(1);
                    m_btl.reset();
                }
            }
        }
    }

    LOGD("***retval***:%d\n", retval);
    const std::string json = answer.json();
    LOGD("process_verify send m_buf:%s\n", json.c_str());
    const std::string encoded = encode_answer(json);
    // Every path ends here except the cancelled wait, which returns earlier and leaves the sensor
    // open.
    close_sensor();
    return encoded;
}
