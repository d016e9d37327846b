// The simulated mouse's state on disk: its identity (serial id, key pair 2)
// and its finger store, as two small text files in the state directory.
// Damaged lines are skipped on reading; every write replaces a file whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

struct Identity {
    Bytes serial;       // 16 bytes
    Bytes private_key;  // key pair 2: 32 bytes d
    Bytes public_key;   // 64 bytes X||Y
};

struct StoredFinger {
    uint16_t id = 0;  // the finger id of the enrolment end record
    std::string uid;  // up to 32 bytes
    Bytes key_id;     // 16 bytes
    uint8_t key_index = 0;
    std::string name;    // up to 31 bytes
    std::string finger;  // the simulated finger that was enrolled
    Bytes private_key;   // the finger's own key pair
    Bytes public_key;
};

class DeviceStore {
public:
    explicit DeviceStore(std::string dir);

    const std::string& dir() const { return dir_; }
    // Creates the directory; false when it cannot be made.
    bool prepare() const;

    std::optional<Identity> load_identity() const;
    bool save_identity(const Identity& identity) const;

    std::vector<StoredFinger> load_fingers() const;
    bool save_fingers(const std::vector<StoredFinger>& fingers) const;

private:
    bool write_file(const std::string& name, const std::string& text) const;

    std::string dir_;
};

std::string to_hex(const Bytes& bytes);
// nullopt for odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view hex);

}  // namespace sim
