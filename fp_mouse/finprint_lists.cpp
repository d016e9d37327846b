// User and finger lists, capture stop, deletion of fingers and users.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "codec.h"
#include "device_state.h"
#include "finprint_parse.h"
#include "logger.h"
#include "request_json.h"
#include "status.h"

namespace {

using UidField = std::array<uint8_t, FP_UID_SIZE>;

// A uid as the sensor takes it: 32 bytes, zero-filled after the text.
UidField uid_field(const std::string& uid) {
    UidField field{};
    copy_field(field.data(), field.size(), uid);
    return field;
}

// A uid that does not fit the sensor's field cannot have been enrolled.
bool uid_too_long(const std::string& uid) { return uid.size() > FP_UID_SIZE; }

// Text of a NUL-padded field, never read past its end.
std::string field_text(const uint8_t* field, size_t size) {
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, size));
}

// The library reports how many records it filled; never read more than given.
int records_filled(int count) {
    if (count < 0) return 0;
    return count > FP_LIST_RECORDS ? FP_LIST_RECORDS : count;
}

std::optional<FingerKey> first_named(const std::vector<FingerKey>& fingers,
                                     const std::string& name) {
    for (const auto& finger : fingers) {
        if (finger.fingerName == name) return finger;
    }
    return std::nullopt;
}

// One element of a finger listing: "keyIndex", "uid", "keyId".
void write_finger(JsonAnswer& answer, const std::string& uid, const FingerKey& finger) {
    answer.w().StartObject();
    answer.member("keyIndex", finger.keyIndex);
    answer.member("uid", uid);
    answer.member("keyId", finger.keyId);
    answer.w().EndObject();
}

// 5000 "操作成功" or 5001 "操作失败".
void write_outcome(JsonAnswer& answer, bool ok) {
    if (ok) {
        answer.status(STATUS_SUCCESS, msg::kSuccess);
    } else {
        answer.status(STATUS_FAILED, msg::kFailed);
    }
}

int delete_finger(const std::string& uid, const FingerKey& finger) {
    const UidField field = uid_field(uid);
    std::array<unsigned char, FP_KEY_ID_SIZE> key_id{};
    hex_to_bytes(finger.keyId.data(), static_cast<unsigned>(finger.keyId.size()), key_id.data(),
                 static_cast<unsigned>(key_id.size()));
    return fp_delete_fid_se(field.data(), key_id.data());
}

// Answer of "req_getUserList" and "req_getsysUserList" (base64).
std::string uid_list_answer(FingePrint& fp, const std::string& request) {
    LOGD("start process_uid_list =>\n");
    RequestDoc doc(request);
    LOGD("buf_dst=>%s\n", doc.decoded().c_str());

    int error = 0;
    const std::vector<std::string> uids = fp.get_uid_list(error);
    JsonAnswer answer;
    if (error != 0) {
        answer.status(STATUS_USER_LIST_FAILED, msg::kUserListFailed);
        return answer.encoded();
    }

    answer.w().Key("data");
    answer.w().StartArray();
    LOGD("vec_list.size:%d\n", static_cast<int>(uids.size()));
    for (const auto& uid : uids) {
        answer.w().StartObject();
        answer.member("uid", uid);
        answer.w().EndObject();
        LOGD("uid:%s\n", uid.c_str());
    }
    answer.w().EndArray();
    answer.status(STATUS_SUCCESS, msg::kSuccess);
    const std::string json = answer.json();
    LOGD("jason =>%s\n", json.c_str());
    return encode_answer(json);
}

}  // namespace

std::vector<std::string> FingePrint::get_uid_list(int& error) {
    std::unique_ptr<fp_uid_info[]> records(new (std::nothrow) fp_uid_info[FP_LIST_RECORDS]());
    std::unique_ptr<fp_uid_info*[]> pointers(new (std::nothrow) fp_uid_info*[FP_LIST_RECORDS]());
    if (!records || !pointers) {
        LOGE("malloc error\n");
        error = -1;
        return {};
    }
    for (int i = 0; i < FP_LIST_RECORDS; ++i) pointers[i] = &records[i];

    int count = 0;
    if (fp_sync_inno_uid(pointers.get(), &count) != 0) {
        error = -1;
        return {};
    }

    std::vector<std::string> uids;
    const int filled = records_filled(count);
    for (int i = 0; i < filled; ++i) {
        std::string uid = field_text(records[i].uid, FP_UID_SIZE);
        LOGD("uid_list name:%s\n", uid.c_str());
        // The library reports a user once per finger.
        bool listed = false;
        for (const auto& known : uids) listed = listed || known == uid;
        if (!listed) uids.push_back(std::move(uid));
    }
    return uids;
}

std::vector<FingerKey> FingePrint::get_finger_list(const std::string& uid) {
    if (uid_too_long(uid)) return {};
    const UidField field = uid_field(uid);

    std::unique_ptr<fp_template_info[]> records(
        new (std::nothrow) fp_template_info[FP_LIST_RECORDS]());
    std::unique_ptr<fp_template_info*[]> pointers(
        new (std::nothrow) fp_template_info*[FP_LIST_RECORDS]());
    if (!records || !pointers) {
        LOGE("malloc error\n");
        return {};
    }
    for (int i = 0; i < FP_LIST_RECORDS; ++i) pointers[i] = &records[i];

    int count = 0;
    // Only the count matters: a call that fills nothing gives an empty list.
    fp_sync_finger_by_uid(field.data(), pointers.get(), &count);

    std::vector<FingerKey> fingers;
    const int filled = records_filled(count);
    for (int i = 0; i < filled; ++i) {
        const fp_template_info& record = records[i];
        std::printf("tplt_info2[%d]->name:\n", i);
        // Key index and name: the pair that enrolment stored.
        const uint8_t* stored =
            reinterpret_cast<const uint8_t*>(&record) + offsetof(fp_template_info, key_index);
        for (int b = 0; b < 1 + FP_FINGER_NAME_SIZE; ++b) std::printf("%02x", stored[b]);
        std::printf("\n");

        FingerKey finger;
        finger.fingerName = field_text(record.name, FP_FINGER_NAME_SIZE);
        std::printf("figname:%s\n", finger.fingerName.c_str());
        for (int b = 0; b < FP_KEY_ID_SIZE; ++b) std::printf("%02x", record.key_id[b]);
        std::printf("\n");
        finger.keyId = buffer_to_hex(record.key_id, FP_KEY_ID_SIZE);
        finger.keyIndex = record.key_index;
        fingers.push_back(std::move(finger));
    }
    std::fflush(stdout);
    return fingers;
}

std::string FingePrint::process_uid_list(std::string request) {
    const std::string encoded = uid_list_answer(*this, request);
    close_sensor();
    return encoded;
}

std::string FingePrint::process_sys_uid_list(std::string request) {
    const std::string encoded = uid_list_answer(*this, request);
    close_sensor();
    return encoded;
}

std::string FingePrint::process_getFingerList(std::string request) {
    std::string uid;
    {
        RequestDoc doc(request);
        uid = doc.get_string("uid");
    }

    JsonAnswer answer;
    answer.w().Key("data");
    answer.w().StartArray();
    if (!uid.empty()) {
        // A uid too long for the sensor's field lists nothing.
        for (const auto& finger : get_finger_list(uid)) write_finger(answer, uid, finger);
    } else {
        int error = 0;
        for (const auto& listed : get_uid_list(error)) {
            for (const auto& finger : get_finger_list(listed)) write_finger(answer, listed, finger);
        }
    }
    answer.w().EndArray();
    answer.status(STATUS_SUCCESS, msg::kSuccess);
    const std::string json = answer.json();
    LOGD("jason =>%s\n", json.c_str());
    const std::string encoded = encode_answer(json);
    close_sensor();
    return encoded;
}

std::string FingePrint::process_req_stopCapture(std::string request) {
    { RequestDoc doc(request); }

    const int cancelled = fp_cancel();

    // Wait for the request that the cancel ends, not for later ones nor for
    // other stops, which would wait for this one in turn. A cancel that came
    // before that request began its sensor wait does not end the wait, so it
    // is repeated every 50 ms until the request is over.
    const uint64_t seq = ThreadPool::current_seq();
    auto next_cancel = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (m_threadpool.earlier_running(seq)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (std::chrono::steady_clock::now() >= next_cancel) {
            fp_cancel();
            next_cancel += std::chrono::milliseconds(50);
        }
    }

    std::lock_guard<std::mutex> lock(m_dev_mutex);
    JsonAnswer answer;
    write_outcome(answer, cancelled == 0);
    answer.member("data", cancelled == 0);
    const std::string json = answer.json();
    LOGD("process_req_stopCapture send m_buf:%s\n", json.c_str());

    m_enrolling = false;
    m_verifying = false;
    m_btl.reset();

    const std::string encoded = encode_answer(json);
    if (m_init_ok.load()) {
        BtlFinger::close();
        m_init_ok = false;
    }
    return encoded;
}

std::string FingePrint::process_deleteFinger(std::string request) {
    int is_all = 0;
    std::string finger_name;
    std::string uid;
    {
        RequestDoc doc(request);
        is_all = doc.get_int("isAll");
        if (doc.has_int("isAll")) {
            std::printf("isAll %d\n", is_all);
            std::fflush(stdout);
        }
        if (is_all == 0) {
            finger_name = doc.get_string("fingerName");
            uid = doc.get_string("uid");
        }
    }

    JsonAnswer answer;
    answer.w().Key("data");
    answer.w().StartArray();
    int result = 0;
    if (uid_too_long(uid)) {
        // Refused before any sensor call.
        answer.w().EndArray();
        result = -1;
    } else {
        // Phase 1: the fingers concerned.
        if (!uid.empty()) {
            if (const auto finger = first_named(get_finger_list(uid), finger_name)) {
                write_finger(answer, uid, *finger);
            }
        } else {
            int error = 0;
            for (const auto& listed : get_uid_list(error)) {
                const std::vector<FingerKey> fingers = get_finger_list(listed);
                if (is_all != 0) {
                    for (const auto& finger : fingers) write_finger(answer, listed, finger);
                } else if (const auto finger = first_named(fingers, finger_name)) {
                    write_finger(answer, listed, *finger);
                }
            }
        }
        answer.w().EndArray();

        // Phase 2: the deletion, stopping at the first failure.
        if (is_all != 0) {
            int error = 0;
            const std::vector<std::string> uids = get_uid_list(error);
            if (error != 0) {
                // The sensor stays open on this path.
                answer.status(STATUS_USER_LIST_READ_FAILED, msg::kUserListReadFailed);
                const std::string json = answer.json();
                LOGD(" jason =>:%s\n", json.c_str());
                return encode_answer(json);
            }
            for (const auto& listed : uids) {
                for (const auto& finger : get_finger_list(listed)) {
                    result = delete_finger(listed, finger);
                    if (result != 0) break;
                }
                if (result != 0) break;
            }
        } else {
            // An empty uid deletes only what the sensor holds under the empty uid.
            if (const auto finger = first_named(get_finger_list(uid), finger_name)) {
                result = delete_finger(uid, *finger);
            }
        }
    }

    write_outcome(answer, result == 0);
    const std::string json = answer.json();
    LOGD(" jason =>:%s\n", json.c_str());
    const std::string encoded = encode_answer(json);

    std::lock_guard<std::mutex> lock(m_dev_mutex);
    // A sensor that would not close is still open: the next request uses it.
    if (m_init_ok.load() && BtlFinger::close() == 0) m_init_ok = false;
    return encoded;
}

std::string FingePrint::process_deleteUser(std::string request) {
    std::string uid;
    {
        RequestDoc doc(request);
        uid = doc.get_string("uid");
    }

    // A uid too long for the sensor's field is refused before any sensor call.
    bool deleted = false;
    if (!uid_too_long(uid)) {
        const UidField field = uid_field(uid);
        deleted = fp_delete_uid_se(field.data()) == 0;
    }

    JsonAnswer answer;
    answer.member("data", deleted);
    write_outcome(answer, deleted);
    const std::string json = answer.json();
    LOGD("process_verify send m_buf:%s\n", json.c_str());
    const std::string encoded = encode_answer(json);
    close_sensor();
    return encoded;
}
