// FingePrint: the request service of one client connection. Request texts
// come in through submit_request, run on a two-worker pool against the
// sensor, and their answers wait in a bounded list for next_response.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "btl.h"
#include "functimeout2.h"
#include "ifinger.h"
#include "message_list.h"

// USB ids of the mouse (build settings).
extern const uint16_t mouse_vendor_id;
extern const uint16_t mouse_product_id;

// One finger of a user as the finger-list reader returns it.
struct FingerKey {
    std::string keyId;       // 32 lower-case hex digits
    std::string fingerName;  // at most 31 bytes
    int keyIndex = 0;
};

// Registered once per process with fp_notify; user is &m_event_mutex.
void device_event_callback(void* user, int event);

class FingePrint : public IFinger {
public:
    explicit FingePrint(const std::string& dir);
    ~FingePrint() override;
    FingePrint(const FingePrint&) = delete;
    FingePrint& operator=(const FingePrint&) = delete;

    int submit_request(const std::string& request) override;
    std::string next_response() override;

    // Body of every request task (RequestTask::fn).
    static int run_request(void* owner, std::string cmd, std::string request);

    // Count-down of the enrolment touch and of "req_startUafAuth" (seconds).
    void set_wait_seconds(int seconds) { m_wait_seconds = seconds; }

    // Handlers: base64 request text in, base64 answer out ("" = no answer).
    std::string process_register(std::string request);
    std::string process_uid_list(std::string request);
    std::string process_sys_uid_list(std::string request);
    std::string process_getFingerList(std::string request);
    std::string process_getMouseInfo(std::string request);
    std::string process_getClientInfo(std::string request);
    std::string process_req_getSignInfo(std::string request);
    std::string process_req_stopCapture(std::string request);
    std::string process_deleteFinger(std::string request);
    std::string process_deleteUser(std::string request);
    std::string process_verify(std::string request);
    std::string process_sys_verify(std::string request);
    std::string process_device_offline(std::string request);
    std::string process_device_online(std::string request);
    std::string process_device_version(std::string request);

    // Device cache getters; they take m_dev_mutex themselves. getDeviceSign
    // fills the serial id and key 2 first when they are not valid.
    std::string getDeviceId();
    std::string getDevkey();
    std::string getDeviceSign();

    // List readers; the sensor must be open.
    std::vector<std::string> get_uid_list(int& error);
    std::vector<FingerKey> get_finger_list(const std::string& uid);

    // The connection's current user id, shared by its requests.
    std::string current_uid();
    void set_current_uid(const std::string& uid);

    bool sensor_open() const { return m_init_ok.load(); }

private:
    int init();
    // Closes the sensor when it is open and clears m_init_ok either way.
    void close_sensor();
    std::string version_text();

    std::atomic<int> m_device_type{1};
    std::atomic<bool> m_init_ok{false};
    std::string m_uid;
    std::string m_finger_name;
    int m_key_index = 0;
    std::mutex m_uid_mutex;  // guards m_uid, m_finger_name, m_key_index
    BtlFinger m_btl;
    std::mutex m_dev_mutex;
    std::map<std::string, std::function<std::string(std::string)>> m_cmd_map;
    MessageList m_response_quene{4};
    std::atomic<int> m_wait_seconds{30};
    ThreadPool m_threadpool;
};
