// Status codes of the answers and the user-facing texts that go with them.
#pragma once

// The int underlying type lets each value go straight to JsonAnswer::status(int). The values are
// sparse, grouped in the 5000s, 5100s, 5200s, 5300s, 5700s and 5900s.
enum StatusCode : int {
    STATUS_SUCCESS = 5000,
    STATUS_FAILED = 5001,
    STATUS_DEVICE_IO = 5002,
    STATUS_DEVICE_OFFLINE = 5011,
    STATUS_TIMEOUT = 5013,
    STATUS_ENROLL_MODE = 5015,
    STATUS_NOT_MATCH = 5102,
    STATUS_ENROLL_IMAGE = 5103,
    STATUS_MOVE_FINGER = 5106,
    STATUS_SAME_FINGER = 5108,
    STATUS_STORAGE_FULL = 5109,
    STATUS_ENROLL_STARTED = 5111,
    STATUS_DEVICE_ERROR = 5120,
    STATUS_ENROLL_FAILED = 5203,
    STATUS_USER_EXISTS = 5238,
    STATUS_NO_DEVICE_ID = 5301,
    STATUS_SIGN_FAILED = 5302,
    STATUS_ALIAS_EXISTS = 5701,
    STATUS_USER_LIST_FAILED = 5901,
    STATUS_USER_LIST_READ_FAILED = 5902,
};

namespace msg {
// Texts pair with codes only by name, in the caller. kDeviceOnline and kNameTooLong have no code
// of their own, and STATUS_DEVICE_IO, STATUS_ENROLL_MODE, STATUS_ENROLL_IMAGE and
// STATUS_ENROLL_STARTED have no text.
constexpr const char* kSuccess = "操作成功";
constexpr const char* kDeviceOnline = "设备已连接上";
constexpr const char* kFailed = "操作失败";
constexpr const char* kDeviceOffline = "未检测到设备,请重新拔插设备！";
constexpr const char* kTimeout = "操作超时";
constexpr const char* kNotMatch = "对比失败";
constexpr const char* kMoveFinger = "请挪动手指并再次轻按指纹模块";
constexpr const char* kSameFinger = "重复手指录入，请更换手指再次录入";
// The storage limit lives only in this user text; nothing here enforces it.
constexpr const char* kStorageFull = "最大存储20枚指纹，指纹已满";
constexpr const char* kDeviceError = "指纹设备错误";
constexpr const char* kEnrollFailed = "指纹录入失败";
constexpr const char* kNameTooLong = "指纹别名长度过长";
constexpr const char* kUserExists = "此用户已注册";
constexpr const char* kNoDeviceId = "获取设备标识失败";
constexpr const char* kSignFailed = "设备签名失败";
constexpr const char* kAliasExists = "已经有相同的别名，请更换指纹别名";
constexpr const char* kUserListFailed = "获取用户列表失败";
constexpr const char* kUserListReadFailed = "读取用户列表失败";
}  // namespace msg
