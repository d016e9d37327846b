// FingePrint: construction and teardown, intake, the request runner, the
// device caches and events, and the device information commands.
#include "finprint_parse.h"

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "config.h"
#include "device_state.h"
#include "logger.h"
#include "request_json.h"
#include "status.h"
#include "time_profile.h"

const uint16_t mouse_vendor_id = FPMOUSE_VENDOR_ID;
const uint16_t mouse_product_id = FPMOUSE_PRODUCT_ID;

namespace {

// Set by the first construction only, on the main thread before any
// connection thread runs; read-only afterwards.
std::string m_log_file;
// The first construction's set-up is done (configuration applied).
std::atomic<bool> m_notify_registered{false};
// The device-event callback is registered; each construction tries until the
// library takes it.
std::atomic<bool> m_callback_registered{false};
std::mutex m_callback_mutex;

constexpr long long kLogSizeLimit = 4194304;
constexpr const char* kStopCapture = "req_stopCapture";
constexpr const char* kClientId = "tervak_server";

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Applies the first record of "Configure.xml": log threshold, log file and,
// at DEBUG, the vendor library's own log.
void apply_config(const std::string& dir) {
    std::vector<AppRecord> records;
    read_config(config_path(dir), records);
    if (records.empty()) return;

    const AppRecord& record = records.front();
    unsigned threshold = SEV_ERROR;
    if (record.log_level == "LOG_DEBUG") {
        threshold = SEV_DEBUG;
    } else if (record.log_level == "LOG_INFO") {
        threshold = SEV_INFO;
    }
    if (record.log_type == "LOG_FILE") {
        m_log_file = dir + "/" + record.FILENAME;
        // The logger keeps this stream until the process ends.
        if (FILE* file = std::fopen(m_log_file.c_str(), "a+")) {
            set_log_file(file, -1);
            if (threshold == SEV_DEBUG) {
                fp_log_option(0, 4);
                fp_log_option(3, 1);
                fp_log_open((dir + "/" + "btl.txt").c_str(), "a+");
            }
        }
    }
    SetSeverity(threshold);
}

// Empties the log file once it has grown past the limit; the logger's
// append-mode handle goes on writing at the new end.
void guard_log_size() {
    long long size = 0;
    FileHandle file(m_log_file.empty() ? nullptr : std::fopen(m_log_file.c_str(), "r"));
    if (!file) {
        std::printf("Open file %s fail!\n", m_log_file.c_str());
        std::fflush(stdout);
    } else if (fseeko(file.get(), 0, SEEK_END) == 0) {
        size = static_cast<long long>(ftello(file.get()));
    }
    file.reset();
    if (size > kLogSizeLimit) FileHandle(std::fopen(m_log_file.c_str(), "w"));
}

// Runs one cache fill unless the cache is valid; false when the fill failed.
// The flag is set only when no detach came since `detaches` was read: a text
// read from a mouse that has gone since must be read again.
bool fill_cache(std::atomic<bool>& valid, int (*fill)(), unsigned detaches) {
    if (valid.load()) return true;
    if (fill() != 0) return false;
    valid.store(true);
    // Checked after the store: a detach that lands between a check and the
    // store would otherwise have its clearing overwritten.
    if (m_detach_count.load() != detaches) valid.store(false);
    return true;
}

// Fills the caches that are not valid, in order, and stops at the first
// fill that fails: the getters try again when a request needs the value.
// The device signature covers the other two texts, so it is never made over
// a text that was not filled. Callers hold the device mutex.
bool fill_device_caches() {
    const unsigned detaches = m_detach_count.load();
    return fill_cache(m_has_suid, BtlFinger::getSUID, detaches) &&
           fill_cache(m_has_devkey, BtlFinger::genPubkey2, detaches) &&
           fill_cache(m_has_devsign, BtlFinger::genDeviceSign, detaches);
}

// Without the callback the service never hears of a detach or an attach: it
// would keep the old identity and skip the pause after a re-attach. So a
// registration that failed is tried again by the next connection.
void register_event_callback() {
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    if (m_callback_registered.load()) return;
    if (fp_notify(device_event_callback, &m_event_mutex) == 0) {
        m_callback_registered.store(true);
    } else {
        LOGE("fp_notify failed\n");
    }
}

// A successful answer: the "data" object that write_data fills, then 5000.
template <typename WriteData>
void success_with_data(JsonAnswer& answer, WriteData write_data) {
    answer.w().Key("data");
    answer.w().StartObject();
    write_data();
    answer.w().EndObject();
    answer.status(STATUS_SUCCESS, msg::kSuccess);
}

// Ends the answer, logs its JSON and gives it base64-encoded.
std::string logged_answer(JsonAnswer& answer) {
    const std::string json = answer.json();
    LOGD("jason =>%s\n", json.c_str());
    return encode_answer(json);
}

}  // namespace

FingePrint::FingePrint(const std::string& dir) {
    if (!m_notify_registered.load()) {
        LOGD("NEW connect*********************\n");
        apply_config(dir);
        load_maker_key(dir);
    }

    TimeProfile profile;
    const int ret = init();
    if (ret < 0) LOGE("FingePrint init failed\n");

    register_event_callback();
    m_notify_registered.store(true);

    if (ret == 0) {
        {
            std::lock_guard<std::mutex> lock(m_dev_mutex);
            fill_device_caches();
        }
        if (BtlFinger::close() == 0) m_init_ok.store(false);
    }
    profile.stop("time init");
}

FingePrint::~FingePrint() {
    LOGD("dis connect*********************\n");
    LOGD("~FingePrint start cancel\n");
    fp_cancel();
    // A wait that began after the first cancel is ended by a later one.
    m_threadpool.stop([] { fp_cancel(); });
    if (m_init_ok.load()) {
        LOGD("~FingePrint btl start\n");
        BtlFinger::close();
        m_init_ok.store(false);
        LOGD("~FingePrint btl ok\n");
    }
    LOGD("~FingePrint ok\n");
}

int FingePrint::init() {
    m_init_ok.store(false);
    const int ret = m_btl.open(mouse_vendor_id, mouse_product_id);

    using Handler = std::string (FingePrint::*)(std::string);
    const std::pair<const char*, Handler> table[] = {
        {"req_registerUser", &FingePrint::process_register},
        {"req_getUserList", &FingePrint::process_uid_list},
        {"req_getsysUserList", &FingePrint::process_sys_uid_list},
        {"req_getFingerList", &FingePrint::process_getFingerList},
        {"req_getMouseInfo", &FingePrint::process_getMouseInfo},
        {"req_getClientInfo", &FingePrint::process_getClientInfo},
        {"req_getSignInfo", &FingePrint::process_req_getSignInfo},
        {"req_stopCapture", &FingePrint::process_req_stopCapture},
        {"req_deleteFinger", &FingePrint::process_deleteFinger},
        {"req_deleteUser", &FingePrint::process_deleteUser},
        {"req_startUafAuth", &FingePrint::process_verify},
        {"req_sys_verify", &FingePrint::process_sys_verify},
        {"req_device_offline", &FingePrint::process_device_offline},
        {"req_device_online", &FingePrint::process_device_online},
        {"req_device_version", &FingePrint::process_device_version},
    };
    for (const auto& entry : table) {
        const Handler handler = entry.second;
        m_cmd_map.emplace(entry.first, [this, handler](std::string request) {
            return (this->*handler)(std::move(request));
        });
    }

    if (ret == 0) m_init_ok.store(true);
    return ret;
}

int FingePrint::submit_request(const std::string& request) {
    // Running handlers keep their own request's values; this only resets the
    // connection's defaults for the next one.
    m_device_type.store(1);
    {
        std::lock_guard<std::mutex> lock(m_uid_mutex);
        m_finger_name.clear();
        m_key_index = 0;
    }

    RequestDoc doc(request);
    std::fwrite(doc.decoded().data(), 1, doc.decoded().size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (!doc.ok()) {
        LOGE("HasParseError erro\n");
        return -1;
    }

    std::string cmd = doc.get_string("req_cmd");
    if (m_threadpool.busy() <= 1) {
        RequestTask task;
        task.fn = &FingePrint::run_request;
        task.owner = this;
        task.request = request;
        task.cmd = std::move(cmd);
        m_threadpool.add_task(std::move(task));
    }
    return 0;
}

int FingePrint::run_request(void* owner, std::string cmd, std::string request) {
    auto* self = static_cast<FingePrint*>(owner);
    LOGI("cmd start=>%s\n", cmd.c_str());
    guard_log_size();

    // Wait for the requests taken before this one; a capture stop runs beside
    // them. A pool that is stopping ends every request that has not started.
    if (cmd != kStopCapture) {
        const uint64_t seq = ThreadPool::current_seq();
        while (self->m_threadpool.earlier_running(seq, true)) {
            if (self->m_threadpool.stopping()) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (self->m_threadpool.stopping()) return 0;

    {
        std::lock_guard<std::mutex> dev_lock(self->m_dev_mutex);
        if (self->m_init_ok.load()) {
            LOGI("m_init_ok\n");
        } else {
            std::lock_guard<std::mutex> event_lock(m_event_mutex);
            LOGI("m_need_sleep start=>");
            // The mouse needs time to settle after it came back.
            if (m_need_sleep.load()) std::this_thread::sleep_for(std::chrono::seconds(2));
            if (self->m_threadpool.stopping()) return 0;
            LOGI("open start=>");
            if (self->m_btl.open(mouse_vendor_id, mouse_product_id) != 0) {
                self->m_init_ok.store(false);
                cmd = "req_device_offline";
            } else {
                LOGI("open ok=>");
                if (cmd != kStopCapture) {
                    for (int i = 0; i < 5; ++i) {
                        uint8_t serial[32] = {};
                        uint8_t info[16] = {};
                        fp_inno_get_version(serial, info);
                    }
                }
                if (m_need_sleep.load()) {
                    if (cmd == "req_sys_verify") cmd = "req_device_online";
                    m_need_sleep.store(false);
                }
                self->m_init_ok.store(true);
            }
        }
    }

    LOGI("startcmd=>%s ***********", cmd.c_str());
    if (self->m_threadpool.stopping()) return 0;
    std::string answer;
    auto it = self->m_cmd_map.find(cmd);
    if (it != self->m_cmd_map.end()) answer = it->second(request);
    if (!answer.empty()) self->m_response_quene.push(answer);
    LOGI("m_response_quene size =>%d\n", static_cast<int>(self->m_response_quene.size()));
    return 0;
}

std::string FingePrint::next_response() {
    std::optional<std::string> answer = m_response_quene.pop();
    return answer ? std::move(*answer) : std::string();
}

std::string FingePrint::current_uid() {
    std::lock_guard<std::mutex> lock(m_uid_mutex);
    return m_uid;
}

void FingePrint::set_current_uid(const std::string& uid) {
    std::lock_guard<std::mutex> lock(m_uid_mutex);
    m_uid = uid;
}

// ---------------------------------------------------------------- device caches

std::string FingePrint::getDeviceId() {
    std::lock_guard<std::mutex> lock(m_dev_mutex);
    if (!fill_cache(m_has_suid, BtlFinger::getSUID, m_detach_count.load())) return std::string();
    return m_suid;
}

std::string FingePrint::getDevkey() {
    std::lock_guard<std::mutex> lock(m_dev_mutex);
    LOGD("m_has_devkey=%d\n ", m_has_devkey.load() ? 1 : 0);
    if (!fill_cache(m_has_devkey, BtlFinger::genPubkey2, m_detach_count.load())) return std::string();
    return m_devkey;
}

std::string FingePrint::getDeviceSign() {
    std::lock_guard<std::mutex> lock(m_dev_mutex);
    // Serial id and key 2 first: a signature over a text that was never
    // filled would never verify, and would stay cached until the next detach.
    if (!m_has_devsign.load() && !fill_device_caches()) return std::string();
    return m_devsign;
}

void device_event_callback(void* user, int event) {
    std::mutex* mutex = user != nullptr ? static_cast<std::mutex*>(user) : &m_event_mutex;
    std::lock_guard<std::mutex> lock(*mutex);
    // A waiting enrolment or verification must not outlive the event.
    if (m_enrolling.load() || m_verifying.load()) fp_cancel();
    switch (event) {
    case FP_EVENT_ATTACH:
        LOGI("FP_EVENT_ATTACH=>***********");
        m_need_sleep.store(true);
        break;
    case FP_EVENT_DETACH:
        LOGI("FP_EVENT_DETACH=>***********");
        // Counted before the flags are cleared: a fill that has not yet
        // set its flag then sees the count move and leaves it clear.
        m_detach_count.fetch_add(1);
        m_has_suid.store(false);
        m_has_devkey.store(false);
        m_has_devsign.store(false);
        break;
    case FP_EVENT_PM_SUSPEND:
        LOGI("FP_EVENT_PM_SUSPEND \r\n");
        break;
    case FP_EVENT_PM_RESUME:
        LOGI("FP_EVENT_PM_RESUME=>***********");
        m_need_sleep.store(true);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- device information

void FingePrint::close_sensor() {
    std::lock_guard<std::mutex> lock(m_dev_mutex);
    if (m_init_ok.load()) {
        BtlFinger::close();
        m_init_ok.store(false);
    }
}

std::string FingePrint::version_text() {
    LOGD("version_str start:");
    uint8_t serial[32] = {};
    uint8_t info[16] = {};
    unsigned major = 0, minor = 0, patch = 0;
    if (fp_inno_get_version(serial, info) == 0) {
        major = info[4];
        minor = info[5];
        patch = info[6];
    }
    char text[16] = {};
    std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, patch);
    LOGD("version_str:%s\n", text);
    return text;
}

std::string FingePrint::process_device_offline(std::string) {
    JsonAnswer answer;
    answer.status(STATUS_DEVICE_OFFLINE, msg::kDeviceOffline);
    close_sensor();
    return logged_answer(answer);
}

std::string FingePrint::process_device_online(std::string) {
    JsonAnswer answer;
    answer.status(STATUS_SUCCESS, msg::kDeviceOnline);
    close_sensor();
    return logged_answer(answer);
}

std::string FingePrint::process_device_version(std::string) {
    JsonAnswer answer;
    answer.member("deviceVersion", version_text());
    std::string encoded = answer.encoded();
    close_sensor();
    return encoded;
}

std::string FingePrint::process_getMouseInfo(std::string request) {
    RequestDoc doc(request);
    TimeProfile profile;
    LOGD("start get process_getMouseInfo \n");

    JsonAnswer answer;
    const bool have_identity = !getDeviceId().empty() && !getDevkey().empty();
    if (have_identity) {
        success_with_data(answer, [&] {
            answer.member("deviceId", getDeviceId());
            answer.member("deviceType", m_device_type.load());
            answer.member("deviceName", "VORNIX Fingerprint Mouse");
            answer.member("deviceVersion", version_text());
            answer.member("devicePub", getDevkey());
            answer.member("clientId", kClientId);
        });
    } else {
        answer.status(STATUS_NO_DEVICE_ID, msg::kNoDeviceId);
    }
    std::string encoded = logged_answer(answer);
    profile.stop("process_getMouseInfo");
    close_sensor();
    return encoded;
}

std::string FingePrint::process_getClientInfo(std::string request) {
    RequestDoc doc(request);
    {
        // Under the device mutex: a capture stop may reset the same records.
        std::lock_guard<std::mutex> lock(m_dev_mutex);
        m_btl.reset();
    }
    TimeProfile profile;

    JsonAnswer answer;
    if (!getDeviceId().empty()) {
        success_with_data(answer, [&] {
            answer.member("deviceId", getDeviceId());
            answer.member("deviceType", m_device_type.load());
            answer.member("name", "Tesmarin VORNIX");
            answer.member("clientId", kClientId);
        });
    } else {
        answer.status(STATUS_NO_DEVICE_ID, msg::kNoDeviceId);
    }
    std::string encoded = logged_answer(answer);
    profile.stop("process_getClientInfo");
    close_sensor();
    return encoded;
}

std::string FingePrint::process_req_getSignInfo(std::string request) {
    RequestDoc doc(request);
    LOGD("process_req_getSignInfo=>%s\n", request.c_str());
    TimeProfile profile;

    // Signed before the serial id is looked at.
    const std::string signature = m_btl.getSignValue(doc.get_string("deviceInfo"));
    const std::string device_id = getDeviceId();

    JsonAnswer answer;
    if (device_id.empty() || signature.empty()) {
        answer.status(STATUS_SIGN_FAILED, msg::kSignFailed);
        std::string encoded = answer.encoded();
        close_sensor();
        return encoded;
    }
    success_with_data(answer, [&] {
        answer.member("manuPubkey", getDeviceSign());
        answer.member("devicePubkey", signature);
    });
    std::string encoded = logged_answer(answer);
    const int elapsed = profile.stop("process_req_getSignInfo");
    LOGD("time_p =>%d\n", elapsed);
    close_sensor();
    return encoded;
}
