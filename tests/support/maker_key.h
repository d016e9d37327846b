// The maker's key as a client checks the device signature with it: the public
// key X||Y of a "maker_key.pem", and a fresh key file for a data directory.
#pragma once

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace maker_key {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Never prompts for a pass phrase: such a key is one that cannot be read.
inline int no_pass_phrase(char*, int, int, void*) { return -1; }

// X||Y (64 bytes) of the SM2 private key in the PEM file; empty when it
// cannot be read.
inline std::vector<uint8_t> public_key_of(const std::string& pem_path) {
    FILE* file = std::fopen(pem_path.c_str(), "r");
    if (file == nullptr) return {};
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_PrivateKey(file, nullptr, no_pass_phrase, nullptr));
    std::fclose(file);
    uint8_t point[65] = {};
    size_t size = 0;
    if (!key || EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                                &size) != 1 ||
        size != sizeof point || point[0] != 0x04) {
        return {};
    }
    return std::vector<uint8_t>(point + 1, point + sizeof point);
}

// A new SM2 key, readable by its owner only; false when the file exists
// already or cannot be written.
inline bool create(const std::string& pem_path) {
    const int fd = open(pem_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    const bool written = key && PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(file) == 0 && written;
}

}  // namespace maker_key
