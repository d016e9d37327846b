/*
 * Simulates the fingerprint device behind the fp_ calls. Each call takes the device mutex, checks
 * that the device is present and open, validates its pointers and sizes, and fills the caller's
 * fixed-size structs. On construction the identity (serial and key pair 2) is loaded from the
 * DeviceStore, or created and saved, and the finger list is loaded once and then written back
 * after every change. Enrolment and verify waits register with the TouchSensor under the lock and
 * then block in end_wait without it, so unplug, close, cancel and touches can reach the sensor
 * meanwhile. The control methods change presence and the values the calls report.
 */
#include "sim_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "sm_crypto.h"

namespace sim {
namespace {

// Slot numbers accepted by the key calls: slot 2 holds key pair 2 from the identity, and slot 1
// holds the pair the host downloads.
constexpr uint8_t kSm2KeyType = 2;
constexpr int kMakerSlot = 1;
constexpr int kDeviceSlot = 2;
// Upper bound on the bytes get_suid writes into the caller's buffer, whatever length it reports.
constexpr size_t kMaxSuidBuffer = 128;

// A zero-padded fixed field read as text: up to its first zero byte.
std::string field_text(const uint8_t* field, size_t size) {
    // "bob" followed by zeros reads as "bob". A field with no zero byte is read in full.
    const auto* end = static_cast<const uint8_t*>(std::memchr(field, 0, size));
    return std::string(reinterpret_cast<const char*>(field), end ? end - field : size);
}

std::string uid_text(const uint8_t* uid) { return field_text(uid, FP_UID_SIZE); }

// Every fixed-size field is written here: zero-filled, the copy bounded.
void put_field(uint8_t* field, size_t size, const void* bytes, size_t count) {
    // A 40-byte text in a 32-byte field keeps its first 32 bytes and has no zero terminator. A
    // 3-byte text is followed by 29 zeros.
    std::memset(field, 0, size);
    std::memcpy(field, bytes, std::min(size, count));
}

void put_field(uint8_t* field, size_t size, const std::string& text) {
    put_field(field, size, text.data(), text.size());
}

void warn(const char* what, const std::string& path) {
    std::fprintf(stderr, "fpsim: cannot %s %s\n", what, path.c_str());
}

}  // namespace

SimDevice::SimDevice(std::string state_dir, uint16_t vendor_id, uint16_t product_id)
    : vendor_id_(vendor_id), product_id_(product_id), store_(std::move(state_dir)) {
    // A directory that cannot be made only gives a warning. The device still runs, and each later
    // save fails and warns.
    if (!store_.prepare()) warn("create the state directory", store_.dir());
    // A missing or incomplete identity file leads to a fresh serial and key pair, which are saved
    // for the next start.
    if (auto identity = store_.load_identity()) {
        identity_ = std::move(*identity);
    } else {
        smcrypto::KeyPair key2 = smcrypto::generate_key_pair();
        identity_ = {smcrypto::random_bytes(kSerialSize), key2.private_key, key2.public_key};
        if (!store_.save_identity(identity_)) warn("write the identity in", store_.dir());
    }
    // Fingers are read only here. From then on fingers_ is the live store, and the file only
    // follows it.
    fingers_ = store_.load_fingers();
}

// FP_OK is 0, so callers write `if (int rc = check_ready())` and continue only when the device is
// present and open.
int SimDevice::check_ready() const { return present_ && open_ ? FP_OK : FP_ERR_USB; }

// A closed handle forgets what the host set up through it.
void SimDevice::end_sessions() {
    enroll_ = EnrollSession();
    verify_uid_.reset();
    sm4_key_.clear();
}

int SimDevice::open(uint16_t vendor_id, uint16_t product_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused while unplugged or for other vendor or product ids. A successful open, even a second
    // one, starts with no sessions.
    if (!present_ || vendor_id != vendor_id_ || product_id != product_id_) return FP_ERR_USB;
    open_ = true;
    end_sessions();
    return FP_OK;
}

int SimDevice::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    end_sessions();
    // A thread blocked in a wait is woken with a USB error, because its handle is gone.
    sensor_.abort(FP_ERR_USB);
    return FP_OK;
}

int SimDevice::cancel() {
    // Takes no device lock and acts only on the sensor, so it can end a wait that another thread
    // is blocked in.
    sensor_.abort(FP_ERR_CANCELLED);
    return FP_OK;
}

int SimDevice::get_version(uint8_t serial[32], uint8_t info[16]) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (serial == nullptr || info == nullptr) return kFailed;
    // 16 serial bytes give 32 hex characters, which fill the 32-byte field exactly, with no zero
    // terminator.
    put_field(serial, 32, to_hex(identity_.serial));
    std::memset(info, 0, 16);
    // The three version bytes go at offsets 4 to 6, and every other byte of info is zero.
    std::copy(version_.begin(), version_.end(), info + 4);
    return FP_OK;
}

int SimDevice::get_suid(uint8_t* buf, uint16_t* len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (buf == nullptr || len == nullptr) return kFailed;
    // For example, a report length of 0 writes 16 bytes and reports 0. A report length of 20
    // writes the 16 serial bytes plus 4 zeros and reports 20. Writes are capped at 128 bytes.
    const size_t used = std::clamp<size_t>(suid_report_length_, kSerialSize, kMaxSuidBuffer);
    put_field(buf, used, identity_.serial.data(), identity_.serial.size());
    *len = static_cast<uint16_t>(suid_report_length_);
    return FP_OK;
}

int SimDevice::create_key_2(fp_key_info* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    // Only an SM2 key in slot 2 is produced, and key->key must have room for 64 bytes.
    if (key == nullptr || key->key == nullptr || key->slot != kDeviceSlot ||
        key->type != kSm2KeyType) {
        return kFailed;
    }
    // Key pair 2 is made once and kept: it is the device's identity.
    std::memcpy(key->key, identity_.public_key.data(), identity_.public_key.size());
    // An override changes only the length reported. The 64 bytes are always written.
    key->len = key2_report_length_ != 0 ? key2_report_length_
                                        : static_cast<uint32_t>(identity_.public_key.size());
    return FP_OK;
}

int SimDevice::download_private_key(fp_key_info* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (key == nullptr || key->key == nullptr || key->slot != kMakerSlot ||
        key->type != kSm2KeyType || key->len != smcrypto::kPrivateKeySize) {
        return kFailed;
    }
    // A private key is accepted only when a public key can be derived from it, since an empty
    // result means an invalid key.
    Bytes d(key->key, key->key + key->len);
    if (smcrypto::public_key_of(d).empty()) return kFailed;
    slot1_private_ = std::move(d);
    return FP_OK;
}

int SimDevice::download_public_key(fp_key_info* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (key == nullptr || key->key == nullptr || key->slot != kMakerSlot ||
        key->type != kSm2KeyType || key->len != smcrypto::kPublicKeySize) {
        return kFailed;
    }
    Bytes point(key->key, key->key + key->len);
    // The point must be a valid public key before it replaces the one in slot 1.
    if (!smcrypto::is_valid_public_key(point)) return kFailed;
    slot1_public_ = std::move(point);
    return FP_OK;
}

const Bytes* SimDevice::slot_private_key(int slot) const {
    // Any slot other than 1 or 2 gives nullptr, which sign and decrypt turn into kFailed.
    if (slot == kDeviceSlot) return &identity_.private_key;
    // Slot 1 is usable once both halves of the maker's pair are downloaded.
    if (slot == kMakerSlot && !slot1_private_.empty() && !slot1_public_.empty()) {
        return &slot1_private_;
    }
    return nullptr;
}

int SimDevice::write_signature(const Bytes& private_key, fp_crypto_info* data) const {
    // plain may be null only for an empty message. cipher receives the signature and must have
    // room for it.
    if (data == nullptr || data->cipher == nullptr ||
        (data->plain == nullptr && data->plain_len != 0)) {
        return kFailed;
    }
    const Bytes signature =
        smcrypto::sign(private_key, smcrypto::ByteView(data->user_id, sizeof data->user_id),
                       smcrypto::ByteView(data->plain, data->plain_len));
    // A signature of any size other than kSignatureSize fails the call before anything is written.
    if (signature.size() != smcrypto::kSignatureSize) return kFailed;
    std::memcpy(data->cipher, signature.data(), signature.size());
    // An override changes only cipher_len. The bytes written are the real signature.
    data->cipher_len = signature_length_override_ != 0 ? signature_length_override_
                                                       : static_cast<uint32_t>(signature.size());
    return FP_OK;
}

int SimDevice::sign(int slot, fp_crypto_info* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    const Bytes* key = slot_private_key(slot);
    return key != nullptr ? write_signature(*key, data) : kFailed;
}

int SimDevice::decrypt(int slot, fp_crypto_info* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    const Bytes* key = slot_private_key(slot);
    if (key == nullptr || data == nullptr || data->plain == nullptr || data->cipher == nullptr) {
        return kFailed;
    }
    const auto plain = smcrypto::decrypt(*key, smcrypto::ByteView(data->cipher, data->cipher_len));
    // A decrypted text longer than decrypt_limit_ is refused outright rather than cut short. With
    // a limit of 128, a 130-byte result gives kFailed.
    if (!plain || plain->size() > decrypt_limit_) return kFailed;
    std::memcpy(data->plain, plain->data(), plain->size());
    data->plain_len = static_cast<uint32_t>(plain->size());
    return FP_OK;
}

int SimDevice::sign_with_finger(const uint8_t uid[32], const uint8_t key_id[16],
                                fp_crypto_info* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (uid == nullptr || key_id == nullptr) return kFailed;
    // The finger's own key pair signs. It is chosen by the uid text together with the exact
    // 16-byte key id.
    const StoredFinger* finger = find_finger(uid_text(uid), key_id);
    return finger != nullptr ? write_signature(finger->private_key, data) : kFailed;
}

int SimDevice::load_sm4_key(const uint8_t* key, int len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (key == nullptr || len != static_cast<int>(smcrypto::kSm4KeySize)) return kFailed;
    sm4_key_.assign(key, key + len);
    return FP_OK;
}

int SimDevice::sm4_decrypt(fp_crypto_info* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    // Needs a key loaded through load_sm4_key since the last open, because end_sessions clears it.
    if (sm4_key_.empty() || data == nullptr || data->plain == nullptr || data->cipher == nullptr) {
        return kFailed;
    }
    const Bytes plain =
        smcrypto::sm4_ecb_decrypt(sm4_key_, smcrypto::ByteView(data->cipher, data->cipher_len));
    // An empty result from the decrypt counts as failure.
    if (plain.empty()) return kFailed;
    std::memcpy(data->plain, plain.data(), plain.size());
    data->plain_len = static_cast<uint32_t>(plain.size());
    return FP_OK;
}

int SimDevice::enroll_begin(uint8_t* max, const uint8_t uid[32]) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (max == nullptr || uid == nullptr) return kFailed;
    // *max stays untouched when full: the host takes a non-zero maximum as
    // an enrolment in progress.
    if (fingers_.size() >= kStoreCapacity) return FP_ERR_STORE_FULL;
    // A new begin discards any earlier session and its accepted touches.
    enroll_ = EnrollSession();
    enroll_.active = true;
    *max = static_cast<uint8_t>(enroll_max_);
    return FP_OK;
}

int SimDevice::enroll_set_workmode(uint8_t* enrolled) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    // Only checks for an active session. Nothing is written through enrolled.
    return enrolled != nullptr && enroll_.active ? FP_OK : kFailed;
}

int SimDevice::enroll_wait(fp_enroll_info* info, int timeout_ms) {
    {
        // The wait is registered under the device lock, so an unplug or close
        // either comes before it (and the check fails) or ends it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (int rc = check_ready()) return rc;
        // A wait the sensor refuses to register fails with kFailed, before any blocking starts.
        if (info == nullptr || !enroll_.active || !sensor_.begin_wait()) return kFailed;
    }
    // Blocks without the device lock. A non-zero code, from a time-out, cancel, close or unplug,
    // goes straight back to the caller.
    const TouchSensor::Outcome outcome = sensor_.end_wait(timeout_ms);
    if (outcome.code != 0) return outcome.code;

    std::lock_guard<std::mutex> lock(mutex_);
    const std::string& finger = outcome.touch.finger;
    int result = outcome.touch.result;
    // With no forced result, a finger already in the store gives FP_ENROLL_SAME_FINGER, and any
    // other finger is accepted with 0.
    if (result < 0) {
        const bool known = std::any_of(fingers_.begin(), fingers_.end(),
                                       [&](const StoredFinger& f) { return f.finger == finger; });
        result = known ? FP_ENROLL_SAME_FINGER : 0;
    }
    // active is checked again because close or unplug may have ended the session during the wait.
    // The first accepted touch decides which finger is enrolled.
    if (result == 0 && enroll_.active && enroll_.accepted++ == 0) enroll_.finger = finger;
    info->result = static_cast<uint8_t>(result);
    return FP_OK;
}

int SimDevice::enroll_end(fp_enroll_end_info* end, const uint8_t uid[32],
                          const fp_finger_info* finger) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (end == nullptr || uid == nullptr || finger == nullptr) return kFailed;
    // The record is zeroed before the checks, so no failure leaves old fields in it.
    std::memset(end, 0, sizeof *end);
    // Without an accepted touch there is nothing to store; the session stays
    // open so that a later touch can still finish it.
    if (!enroll_.active || enroll_.accepted == 0) {
        end->result = 1;
        return kFailed;
    }
    // The store may have filled during the enrolment, for example through enroll_direct, so the
    // session is ended and the result is full.
    if (fingers_.size() >= kStoreCapacity) {
        enroll_ = EnrollSession();
        end->result = FP_ERR_STORE_FULL;
        return FP_ERR_STORE_FULL;
    }
    // The stored finger gets a new key pair, the lowest free id and a random key id. The id and
    // key id are handed back in end.
    StoredFinger stored = make_finger(uid_text(uid), field_text(finger->name, FP_FINGER_NAME_SIZE),
                                      finger->key_index, enroll_.finger, {});
    end->finger_id = stored.id;
    std::memcpy(end->key_id, stored.key_id.data(), FP_KEY_ID_SIZE);
    fingers_.push_back(std::move(stored));
    save_fingers();
    enroll_ = EnrollSession();
    return FP_OK;
}

int SimDevice::enrolled_public_key(uint16_t finger_id, fp_enroll_info* info) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (info == nullptr) return kFailed;
    for (const StoredFinger& f : fingers_) {
        if (f.id != finger_id) continue;
        put_field(info->public_key, sizeof info->public_key, f.public_key.data(),
                  f.public_key.size());
        // Reports the real length of 64, together with the zero-padded key.
        info->public_key_len = static_cast<uint16_t>(f.public_key.size());
        return FP_OK;
    }
    return kFailed;
}

int SimDevice::verify_set_workmode(const uint8_t* uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    // A null uid removes the scope, so verify_wait then matches any user.
    if (uid != nullptr) {
        verify_uid_ = uid_text(uid);
    } else {
        verify_uid_.reset();
    }
    return FP_OK;
}

int SimDevice::verify_wait(identify_info_Kestal* info, int timeout_ms, bool scoped) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (int rc = check_ready()) return rc;
        if (info == nullptr || !sensor_.begin_wait()) return kFailed;
    }
    const TouchSensor::Outcome outcome = sensor_.end_wait(timeout_ms);
    if (outcome.code != 0) return outcome.code;

    std::lock_guard<std::mutex> lock(mutex_);
    // An unscoped call, or a scoped one with no uid set, matches any stored finger with the
    // touched finger's name. Otherwise the uid must match as well.
    const bool any_uid = !scoped || !verify_uid_;
    const auto match = std::find_if(fingers_.begin(), fingers_.end(), [&](const StoredFinger& f) {
        return f.finger == outcome.touch.finger && (any_uid || f.uid == *verify_uid_);
    });
    const bool found = match != fingers_.end();
    std::memset(info, 0, sizeof *info);
    const int forced = outcome.touch.result;
    // A forced result wins even without a match. A forced 0 for an unknown finger reports 0 with
    // the uid and key fields left zero.
    info->result = forced >= 0 ? static_cast<uint8_t>(forced) : (found ? 0 : kNoMatch);
    if (info->result == 0 && found) {
        put_field(info->uid, sizeof info->uid, match->uid);
        put_field(info->key_id, sizeof info->key_id, match->key_id.data(), match->key_id.size());
        info->key_index = match->key_index;
    }
    return FP_OK;
}

// One record per stored finger, in store order: a user with two fingers is
// listed twice, and the host drops the repeats.
int SimDevice::list_uids(fp_uid_info** records, int* count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (records == nullptr || count == nullptr) return kFailed;
    // At most FP_LIST_RECORDS records are written, and each of their pointers is checked before
    // any write.
    const size_t used = std::min<size_t>(fingers_.size(), FP_LIST_RECORDS);
    if (std::any_of(records, records + used, [](fp_uid_info* r) { return r == nullptr; })) {
        return kFailed;
    }
    for (size_t i = 0; i < used; ++i) put_field(records[i]->uid, FP_UID_SIZE, fingers_[i].uid);
    *count = list_count_override_.value_or(static_cast<int>(used));
    return FP_OK;
}

int SimDevice::list_fingers(const uint8_t uid[32], fp_template_info** records, int* count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (uid == nullptr || records == nullptr || count == nullptr) return kFailed;
    const std::string wanted = uid_text(uid);
    std::vector<const StoredFinger*> found;
    for (const StoredFinger& f : fingers_) {
        // Keeps the first FP_LIST_RECORDS matches, in store order.
        if (f.uid == wanted && found.size() < FP_LIST_RECORDS) found.push_back(&f);
    }
    if (std::any_of(records, records + found.size(),
                    [](fp_template_info* r) { return r == nullptr; })) {
        return kFailed;
    }
    for (size_t i = 0; i < found.size(); ++i) {
        fp_template_info& record = *records[i];
        std::memset(&record, 0, sizeof record);
        put_field(record.key_id, sizeof record.key_id, found[i]->key_id.data(),
                  found[i]->key_id.size());
        record.key_index = found[i]->key_index;
        put_field(record.name, sizeof record.name, found[i]->name);
    }
    *count = list_count_override_.value_or(static_cast<int>(found.size()));
    return FP_OK;
}

int SimDevice::delete_finger(const uint8_t uid[32], const uint8_t key_id[16]) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (uid == nullptr || key_id == nullptr) return kFailed;
    const StoredFinger* finger = find_finger(uid_text(uid), key_id);
    if (finger == nullptr) return kFailed;
    // find_finger returns a pointer into fingers_, so its offset from data() gives the index to
    // erase.
    fingers_.erase(fingers_.begin() + (finger - fingers_.data()));
    save_fingers();
    return FP_OK;
}

int SimDevice::delete_user(const uint8_t uid[32]) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = check_ready()) return rc;
    if (uid == nullptr) return kFailed;
    const std::string wanted = uid_text(uid);
    const auto kept = std::remove_if(fingers_.begin(), fingers_.end(),
                                     [&](const StoredFinger& f) { return f.uid == wanted; });
    // remove_if returns end() when nothing matched, so an unknown user fails and the file is left
    // untouched.
    if (kept == fingers_.end()) return kFailed;
    fingers_.erase(kept, fingers_.end());
    save_fingers();
    return FP_OK;
}

// --- controls ---

void SimDevice::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptying the store also rewrites the file. The identity is left alone.
    fingers_.clear();
    save_fingers();
    present_ = true;
    open_ = false;
    end_sessions();
    slot1_private_.clear();
    slot1_public_.clear();
    enroll_max_ = kDefaultEnrollMax;
    suid_report_length_ = kSerialSize;
    signature_length_override_ = 0;
    version_ = kDefaultVersion;
    key2_report_length_ = 0;
    decrypt_limit_ = kDefaultDecryptLimit;
    list_count_override_.reset();
    // Wakes any waiter with a USB error, then drops touches kept for later waits.
    sensor_.abort(FP_ERR_USB);
    sensor_.forget_kept();
}

void SimDevice::unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = false;
    // Unplugging also closes the handle and ends its sessions, so every later call fails until the
    // device is plugged in and opened again.
    open_ = false;
    end_sessions();
    sensor_.abort(FP_ERR_USB);
}

void SimDevice::plug() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Plugging in does not open the device: the host must call open again.
    present_ = true;
}

bool SimDevice::present() {
    std::lock_guard<std::mutex> lock(mutex_);
    return present_;
}

bool SimDevice::is_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

void SimDevice::set_enroll_max(int touches) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clamped to what fits the one-byte maximum: 0 becomes 1, 300 becomes 255.
    enroll_max_ = std::clamp(touches, 1, 255);
}

void SimDevice::set_suid_report_length(int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clamped to the uint16_t range that *len can hold.
    suid_report_length_ = std::clamp(length, 0, 0xffff);
}

void SimDevice::set_signature_length_override(int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Negative values become 0, which restores the real signature length.
    signature_length_override_ = static_cast<uint32_t>(std::max(length, 0));
}

void SimDevice::set_version(uint8_t major, uint8_t minor, uint8_t patch) {
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = {major, minor, patch};
}

void SimDevice::set_key2_report_length(uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    key2_report_length_ = length;
}

void SimDevice::set_decrypt_limit(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    decrypt_limit_ = bytes;
}

void SimDevice::set_list_count_override(std::optional<int> count) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_count_override_ = count;
}

std::vector<fpsim::Finger> SimDevice::fingers() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<fpsim::Finger> out;
    for (const StoredFinger& f : fingers_) {
        out.push_back({f.uid, f.key_id, f.key_index, f.name, f.finger, f.public_key});
    }
    return out;
}

bool SimDevice::enroll_direct(const std::string& uid, const std::string& name, uint8_t key_index,
                              const std::string& finger, std::vector<uint8_t> key_id) {
    // Sizes are checked before the lock is taken. An empty key_id is allowed and gets random bytes
    // in make_finger.
    if (uid.size() > FP_UID_SIZE || name.size() > FP_FINGER_NAME_SIZE ||
        (!key_id.empty() && key_id.size() != FP_KEY_ID_SIZE)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (fingers_.size() >= kStoreCapacity) return false;
    fingers_.push_back(make_finger(uid, name, key_index, finger, std::move(key_id)));
    save_fingers();
    return true;
}

std::vector<uint8_t> SimDevice::device_public_key() {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_.public_key;
}

std::vector<uint8_t> SimDevice::serial_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_.serial;
}

std::vector<uint8_t> SimDevice::slot1_public_key() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot1_public_;
}

// --- store helpers ---

const StoredFinger* SimDevice::find_finger(const std::string& uid, const uint8_t key_id[16]) const {
    for (const StoredFinger& f : fingers_) {
        if (f.uid == uid && std::equal(f.key_id.begin(), f.key_id.end(), key_id)) return &f;
    }
    return nullptr;
}

// Returns the lowest free id from 1 up: ids {1, 2, 4} give 3.
uint16_t SimDevice::unused_finger_id() const {
    std::set<uint16_t> used;
    for (const StoredFinger& f : fingers_) used.insert(f.id);
    uint16_t id = 1;
    while (used.count(id) != 0) ++id;
    return id;
}

StoredFinger SimDevice::make_finger(std::string uid, std::string name, uint8_t key_index,
                                    std::string finger, Bytes key_id) const {
    smcrypto::KeyPair key = smcrypto::generate_key_pair();
    StoredFinger stored;
    stored.id = unused_finger_id();
    stored.uid = std::move(uid);
    // A caller-given key id is kept as it is. Duplicates of another finger's key id are not
    // checked.
    stored.key_id = key_id.empty() ? smcrypto::random_bytes(FP_KEY_ID_SIZE) : std::move(key_id);
    stored.key_index = key_index;
    stored.name = std::move(name);
    stored.finger = std::move(finger);
    stored.private_key = std::move(key.private_key);
    stored.public_key = std::move(key.public_key);
    return stored;
}

void SimDevice::save_fingers() {
    // A failed write only gives a warning. The change stays in memory and is lost at the next
    // start.
    if (!store_.save_fingers(fingers_)) warn("write the finger store in", store_.dir());
}

}  // namespace sim
