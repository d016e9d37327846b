/*
 * Keeps the simulated device's state as two line-based text files in one directory. The identity
 * file has a "serial" line and a "key2" line of hex fields. The finger file has one line of eight
 * space-separated fields per finger, with texts and byte strings in hex and numbers in decimal.
 * Loading skips every line that fails to parse, and for fingers also every repeated id. Saving
 * rebuilds the whole text and hands it to write_file, which replaces the file through a temporary
 * file, fsync and rename.
 */
#include "device_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace sim {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentityFile = "identity";
constexpr const char* kFingersFile = "fingers";
constexpr size_t kSerialSize = 16;
constexpr size_t kKeyIdSize = 16;
constexpr size_t kPrivateKeySize = 32;
constexpr size_t kPublicKeySize = 64;
// Largest decoded uid and name, in bytes. A longer field rejects the whole finger line.
constexpr size_t kUidMax = 32;
constexpr size_t kNameMax = 31;

// Texts are stored as hex so that any byte, blanks included, survives; "-"
// stands for the empty text so that no field is ever blank.
std::string text_field(const std::string& text) {
    // For example "ab" is stored as "6162". "-" has odd length, so no hex encoding can ever be
    // mistaken for it.
    return text.empty() ? "-" : to_hex(Bytes(text.begin(), text.end()));
}

std::optional<std::string> parse_text(const std::string& field) {
    if (field == "-") return std::string();
    auto bytes = from_hex(field);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Checks the decoded length as well, so well-formed hex of a different length, such as 31 bytes
// for a private key, is refused.
std::optional<Bytes> parse_bytes(const std::string& field, size_t size) {
    auto bytes = from_hex(field);
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

// The whole field must be a decimal number within [low, high]. "12x" fails because stol stops
// before the end, and "0" fails as an id because low is 1. Exceptions that stol throws on
// non-numbers or overflow become nullopt.
std::optional<long> parse_number(const std::string& field, long low, long high) {
    try {
        size_t used = 0;
        const long value = std::stol(field, &used);
        if (used != field.size() || value < low || value > high) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<StoredFinger> parse_finger(const std::string& line) {
    std::istringstream in(line);
    // Exactly eight fields are required: if a ninth can be read into extra, the line is rejected.
    std::string id, uid, key_id, key_index, name, finger, priv, pub, extra;
    if (!(in >> id >> uid >> key_id >> key_index >> name >> finger >> priv >> pub) ||
        (in >> extra)) {
        return std::nullopt;
    }
    StoredFinger f;
    // These ranges, 1..65535 for the id and 0..255 for the key index, make the narrowing casts
    // below lossless.
    const auto number = parse_number(id, 1, 0xffff);
    const auto index = parse_number(key_index, 0, 0xff);
    auto uid_text = parse_text(uid);
    auto name_text = parse_text(name);
    auto finger_text = parse_text(finger);
    auto key_id_bytes = parse_bytes(key_id, kKeyIdSize);
    auto priv_bytes = parse_bytes(priv, kPrivateKeySize);
    auto pub_bytes = parse_bytes(pub, kPublicKeySize);
    // A single bad field drops the whole line, so no finger is ever built from partial data.
    if (!number || !index || !uid_text || uid_text->size() > kUidMax || !name_text ||
        name_text->size() > kNameMax || !finger_text || !key_id_bytes || !priv_bytes ||
        !pub_bytes) {
        return std::nullopt;
    }
    f.id = static_cast<uint16_t>(*number);
    f.uid = std::move(*uid_text);
    f.key_id = std::move(*key_id_bytes);
    f.key_index = static_cast<uint8_t>(*index);
    f.name = std::move(*name_text);
    f.finger = std::move(*finger_text);
    f.private_key = std::move(*priv_bytes);
    f.public_key = std::move(*pub_bytes);
    return f;
}

}  // namespace

// Two lowercase digits per byte, high nibble first, so 0x3f becomes "3f".
std::string to_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::optional<Bytes> from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Odd length is refused before the loop, so hex[i + 1] is always in range.
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]);
        const int low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example "3F" gives (3 << 4) | 15 = 63. Both cases of hex digit are accepted.
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}

DeviceStore::DeviceStore(std::string dir) : dir_(std::move(dir)) {}

// Also true when the directory already existed. The error from create_directories is ignored, and
// is_directory alone decides the result.
bool DeviceStore::prepare() const {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    return fs::is_directory(dir_, ec);
}

std::optional<Identity> DeviceStore::load_identity() const {
    // A missing file gives a failed stream, the loop never runs, and the result is nullopt.
    std::ifstream in(dir_ + "/" + kIdentityFile);
    Identity identity;
    std::string line;
    // Unknown tags are ignored. A later valid line with the same tag overrides an earlier one, and
    // an invalid line keeps the previous value.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, first, second;
        fields >> tag >> first >> second;
        if (tag == "serial") {
            if (auto serial = parse_bytes(first, kSerialSize)) identity.serial = *serial;
        } else if (tag == "key2") {
            auto priv = parse_bytes(first, kPrivateKeySize);
            auto pub = parse_bytes(second, kPublicKeySize);
            if (priv && pub) {
                identity.private_key = *priv;
                identity.public_key = *pub;
            }
        }
    }
    // Both a serial and a key2 pair must have parsed. The public key is only ever set together
    // with the private key.
    if (identity.serial.empty() || identity.private_key.empty()) return std::nullopt;
    return identity;
}

bool DeviceStore::save_identity(const Identity& identity) const {
    std::string text = "serial " + to_hex(identity.serial) + "\n";
    text += "key2 " + to_hex(identity.private_key) + " " + to_hex(identity.public_key) + "\n";
    return write_file(kIdentityFile, text);
}

std::vector<StoredFinger> DeviceStore::load_fingers() const {
    std::ifstream in(dir_ + "/" + kFingersFile);
    std::vector<StoredFinger> fingers;
    // The first line with a given id wins, and later lines with the same id are dropped.
    std::set<uint16_t> ids;
    std::string line;
    while (std::getline(in, line)) {
        auto finger = parse_finger(line);
        if (finger && ids.insert(finger->id).second) fingers.push_back(std::move(*finger));
    }
    return fingers;
}

bool DeviceStore::save_fingers(const std::vector<StoredFinger>& fingers) const {
    std::string text;
    for (const StoredFinger& f : fingers) {
        // Field order must match parse_finger: id, uid, key id, key index, name, finger, private
        // key, public key.
        text += std::to_string(f.id) + " " + text_field(f.uid) + " " + to_hex(f.key_id) + " " +
                std::to_string(f.key_index) + " " + text_field(f.name) + " " +
                text_field(f.finger) + " " + to_hex(f.private_key) + " " + to_hex(f.public_key) +
                "\n";
    }
    return write_file(kFingersFile, text);
}

// Written beside the target, flushed to disk and renamed over it, so a crash
// leaves either the old file or the new one; private keys live here, so only
// the owner may read it.
bool DeviceStore::write_file(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    const std::string temp = path + ".tmp";
    // The temporary file is created with mode 0600, so the keys it holds are never readable by
    // others, even briefly.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // fchmod also covers a temporary file left from an earlier attempt, which keeps its old mode
    // when it is reopened.
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as failure, so the loop cannot spin without making
        // progress.
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    // close always runs, even after a failure, and its own failure also fails the write.
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary file is removed and the existing target stays as it was.
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    // The rename itself must reach the disk too.
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace sim
