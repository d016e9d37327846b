// Enrolment, one request per touch: the first request checks the user and
// the finger name and begins; each following one runs a touch; the touch that
// completes answers the new finger's keys signed with the device key.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec.h"
#include "device_state.h"
#include "finprint_parse.h"
#include "logger.h"
#include "request_json.h"
#include "status.h"

namespace {

// Progress of an enrolment from the enrolled count (1 right after the begin).
// Touches counted at the maximum (step codes 5 and 6) go no further than 1.0.
double enroll_progress(uint8_t enrolled) {
    return std::min(1.0, (25 * static_cast<int>(enrolled) - 25) / 100.0);
}

}  // namespace

std::string FingePrint::process_register(std::string request) {
    RequestDoc doc(request);
    const bool has_uid = doc.has_string("uid");
    const std::string request_uid = doc.get_string("uid");
    // Intake resets the shared name and index for every request, possibly
    // while this one runs: the touch keeps its own request's values.
    const std::string finger_name = doc.get_string("fingerName");
    const int key_index = doc.get_int("keyIndex");
    const int reg_or_add_keyid = doc.get_int("reg_or_add_keyid");

    LOGD("process_register start\n");
    JsonAnswer answer;

    auto finish = [&answer]() {
        const std::string json = answer.json();
        LOGD("jason =>%s\n", json.c_str());
        return encode_answer(json);
    };

    // Every sensor call takes the uid as a 32-byte field: a longer one is
    // refused before any of them, and the current uid stays as it was.
    if (request_uid.size() > FP_UID_SIZE) {
        LOGE("uid longer than %d bytes\n", FP_UID_SIZE);
        answer.status(STATUS_ENROLL_FAILED, msg::kEnrollFailed);
        close_sensor();
        return finish();
    }

    std::string uid;
    {
        std::lock_guard<std::mutex> lock(m_uid_mutex);
        if (has_uid) m_uid = request_uid;
        m_finger_name = finger_name;
        m_key_index = key_index;
        uid = m_uid;
    }

    fp_enroll_info& info = m_btl.m_enroll_info;

    if (info.max == 0) {
        // No enrolment open: the checks, then the begin.
        int error = 0;
        const std::vector<std::string> uids = get_uid_list(error);
        if (error != 0) {
            answer.status(STATUS_USER_LIST_READ_FAILED, msg::kUserListReadFailed);
            close_sensor();
            LOGE("读取用户列表失败\n");
            return finish();
        }
        bool listed = false;
        for (const std::string& listed_uid : uids) {
            LOGD("****iter:%s\n****", listed_uid.c_str());
            if (listed_uid == uid) listed = true;
        }
        LOGD("vec_uidlist:%d\n", static_cast<int>(uids.size()));
        if (listed && reg_or_add_keyid == 0) {
            answer.status(STATUS_USER_EXISTS, msg::kUserExists);
            close_sensor();
            return finish();
        }

        const std::vector<FingerKey> keys = get_finger_list(uid);
        LOGD("vec_keylist:%d\n", static_cast<int>(keys.size()));
        for (const FingerKey& key : keys) {
            if (key.fingerName == finger_name) {
                answer.status(STATUS_ALIAS_EXISTS, msg::kAliasExists);
                close_sensor();
                LOGE("已经有相同的别名\n");
                return finish();
            }
        }

        if (finger_name.size() > FP_FINGER_NAME_SIZE) {
            answer.status(STATUS_ENROLL_FAILED, msg::kNameTooLong);
            close_sensor();
            LOGE("指纹别名长度过长\n");
            return finish();
        }

        uint8_t uid_field[FP_UID_SIZE];
        copy_field(uid_field, sizeof uid_field, uid);
        LOGD("fp_enroll_begin_Kestal S\n");
        const int begun = fp_enroll_begin_Kestal(&info.max, uid_field);
        LOGD("fp_enroll_begin_Kestal eend\n");
        info.enrolled = 1;
        if (begun == FP_ERR_STORE_FULL) {
            LOGE("start enroll fail, end enroll loop\n");
            answer.status(STATUS_STORAGE_FULL, msg::kStorageFull);
            close_sensor();
            LOGE("最大存储20枚指纹，指纹已满\n");
        } else if (begun != 0) {
            answer.status(STATUS_DEVICE_ERROR, msg::kDeviceError);
        } else {
            answer.status(STATUS_ENROLL_STARTED);
        }
        return finish();
    }

    // An enrolment is open: this request is one touch. The finishing call
    // takes the name as a 31-byte field, so a longer one never reaches it.
    if (finger_name.size() > FP_FINGER_NAME_SIZE) {
        answer.status(STATUS_ENROLL_FAILED, msg::kNameTooLong);
        close_sensor();
        LOGE("指纹别名长度过长\n");
        return finish();
    }

    // "process" is read before the sensor is closed: a capture stop may
    // re-open it at once, and the open resets the record on the stop's thread.
    std::optional<double> progress;
    auto close_touch = [&] {
        progress = enroll_progress(info.enrolled);
        close_sensor();
    };

    bool complete = false;
    const int mode = fp_enroll_set_workmode(&info.enrolled);
    if (mode != 0) {
        answer.status(STATUS_ENROLL_MODE);
        LOGE("ack err, end enroll loop");
        if (mode == FP_ERR_CANCELLED) return finish();
        // The mouse went away under the open handle: kept open, every later
        // touch would fail the same way, even after the mouse is back.
        if (mode == FP_ERR_USB) close_touch();
    } else {
        {
            std::lock_guard<std::mutex> lock(m_dev_mutex);
            m_enrolling = true;
        }
        LOGD("fp_enroll end\n");
        const int waited = m_btl.m_threadpool.submit(m_wait_seconds.load(), fp_enroll_timedwait_Kestal,
                                                     &info, 0);
        if (waited == -1000) {
            answer.status(STATUS_TIMEOUT, msg::kTimeout);
            close_touch();
            LOGI("操作超时\n");
        } else if (waited == FP_ERR_CANCELLED) {
            // Cancelled by a capture stop or a device event: no answer, and
            // the enrolment stays open for the next touch.
            return std::string();
        } else if (waited != 0) {
            answer.status(STATUS_ENROLL_FAILED, msg::kEnrollFailed);
            LOGD("enroll fail, end enroll loop, retval=%d\n", waited);
            close_touch();
            LOGD("指纹录入失败\n");
        } else {
            LOGD("***fp_enroll_timedwait_Kestal retval:%d***\n", waited);
            const int step = BtlFinger::getEnrollResult(waited, &info, uid, finger_name, key_index);
            LOGD("***retval:%d cur_enrolled:%d***\n", step, info.enrolled);
            switch (step) {
            case 0:
                answer.status(STATUS_SUCCESS);
                ++info.enrolled;
                m_btl.m_enroll_done = true;
                m_enrolling = false;
                LOGD("enroll successfully\n");
                complete = true;
                break;
            case 1:
                answer.status(STATUS_SUCCESS);
                ++info.enrolled;
                break;
            case 3:
                answer.status(STATUS_SAME_FINGER, msg::kSameFinger);
                close_touch();
                LOGD("该手指已经录入，请更换手指再次录入\n");
                break;
            case 5:
                answer.status(STATUS_MOVE_FINGER, msg::kMoveFinger);
                ++info.enrolled;
                LOGD("请挪动手指并再次轻按指纹模块\n");
                break;
            case 6:
                answer.status(STATUS_ENROLL_IMAGE);
                ++info.enrolled;
                break;
            default:
                // The finishing call failed: no status, the enrolment stays open.
                break;
            }
        }
    }

    JsonAnswer::Writer& w = answer.w();
    w.Key("data");
    w.StartObject();
    answer.member("process", progress ? *progress : enroll_progress(info.enrolled));
    if (complete) {
        std::vector<std::string> keys = m_btl.getEnrolledKey();
        keys.resize(2);
        const std::string finger_pub = "04" + keys[0];
        const std::string& key_id = keys[1];
        answer.member("uid", uid);
        answer.member("userfingerPub", finger_pub);
        answer.member("keyId", key_id);
        if (reg_or_add_keyid == 0) {
            w.Key("devices");
            w.StartObject();
            answer.member("deviceId", getDeviceId());
            answer.member("deviceType", m_device_type.load());
            w.EndObject();
        }
        answer.member("fingerName", finger_name);
        answer.member("keyIndex", key_index);
        answer.member("fingerSign", m_btl.getSignValue(finger_pub + key_id + getDeviceId()));
        answer.status(STATUS_SUCCESS, msg::kSuccess);
        fp_schedule_cancel(0);
        m_btl.reset();
        close_sensor();
    }
    w.EndObject();
    return finish();
}
