/*
 * C interface of the sensor library libbf63160_api.so: fingerprint sensor and
 * secure element of the mouse. Every call returns 0 on success. Callers also
 * test FP_ERR_CANCELLED (a wait was cancelled), FP_ERR_USB (USB error or no
 * device) and FP_ERR_STORE_FULL (finger store full at enrolment begin).
 *
 * Records are exchanged by address and filled in place; their layouts are
 * fixed (checked below). A uid is always 32 bytes, zero-padded; a key id 16.
 */
#ifndef BF63160_API_H
#define BF63160_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FP_OK 0
#define FP_ERR_CANCELLED (-9)
#define FP_ERR_USB (-12)
#define FP_ERR_STORE_FULL 21

#define FP_UID_SIZE 32
#define FP_KEY_ID_SIZE 16
#define FP_FINGER_NAME_SIZE 31
#define FP_LIST_RECORDS 30

/* Device events passed to the fp_notify callback. */
#define FP_EVENT_ATTACH 1
#define FP_EVENT_DETACH 2
#define FP_EVENT_PM_SUSPEND 3
#define FP_EVENT_PM_RESUME 4

/* Enrolment touch results (fp_enroll_info.result). */
#define FP_ENROLL_SAME_FINGER 18
#define FP_ENROLL_PARTIAL 53
#define FP_ENROLL_IMAGE_QUALITY 54
#define FP_ENROLL_MOVE_FINGER 55

/* Enrolment record, 184 bytes. */
typedef struct fp_enroll_info {
    uint8_t result;          /* outcome of the last touch */
    uint8_t enrolled;        /* touches counted by the caller */
    uint8_t max;             /* touches wanted; set by fp_enroll_begin_Kestal */
    uint8_t reserved[33];
    uint16_t key_id_len;     /* 16 */
    uint8_t key_id[16];
    uint16_t public_key_len; /* bytes used of public_key; set by fp_enrolled_pbKey */
    uint8_t public_key[128]; /* X||Y */
} fp_enroll_info;

/* Identify record, 81 bytes, filled by the verify waits. */
typedef struct identify_info_Kestal {
    uint8_t result;      /* 0: the touch matched an enrolled finger */
    uint8_t uid[32];
    uint8_t key_id[16];
    uint8_t key_index;
    uint8_t reserved[31];
} identify_info_Kestal;

/* End record of fp_enroll_end_Kestal, 32 bytes, written by the library. */
typedef struct fp_enroll_end_info {
    uint8_t result;      /* 0: the finger was stored */
    uint8_t reserved1;
    uint16_t finger_id;  /* handed on to fp_enrolled_pbKey */
    uint8_t key_id[16];
    uint8_t reserved2[12];
} fp_enroll_end_info;

/* Finger record handed to fp_enroll_end_Kestal, 32 bytes. */
typedef struct fp_finger_info {
    uint8_t key_index;
    uint8_t name[31];    /* zero-padded, no terminator when 31 bytes long */
} fp_finger_info;

/* Key record of the key creation and download calls, 24 bytes. */
typedef struct fp_key_info {
    uint8_t slot;
    uint8_t type;
    uint8_t reserved1[6];
    uint8_t *key;        /* key bytes (in) or output buffer (fp_create_key_2) */
    uint32_t len;        /* key length; written by fp_create_key_2 */
    uint8_t reserved2[4];
} fp_key_info;

/* Crypto record of the signing and decryption calls, 48 bytes. */
typedef struct fp_crypto_info {
    uint8_t user_id[16];   /* SM2 user id when signing */
    uint8_t *plain;        /* data to sign, or output of a decryption */
    uint32_t plain_len;    /* written by a decryption */
    uint8_t reserved1[4];
    uint8_t *cipher;       /* signature output (r||s), or cipher text to decrypt */
    uint32_t cipher_len;   /* written by a signing */
    uint8_t reserved2[4];
} fp_crypto_info;

/* User-id record of fp_sync_inno_uid, 32 bytes. */
typedef struct fp_uid_info {
    uint8_t uid[32];     /* NUL-padded; a 32-byte uid has no NUL */
} fp_uid_info;

/* Finger record of fp_sync_finger_by_uid, 50 bytes. */
typedef struct fp_template_info {
    uint8_t key_id[16];
    uint8_t key_index;
    uint8_t name[31];
    uint8_t reserved[2];
} fp_template_info;

typedef void (*fp_event_callback)(void *user, int event);

int fp_init(void);
int fp_log_option(int option, int value);
int fp_log_open(const char *path, const char *mode);
/* Registers the device-event callback; it is called from the library's own
 * event thread, never from inside another fp_ call. */
int fp_notify(fp_event_callback callback, void *user);

int fp_open(uint16_t vendor_id, uint16_t product_id, int mode);
int fp_close(void);
/* Ends a wait in progress with FP_ERR_CANCELLED; safe from any thread. */
int fp_cancel(void);

/* version: bytes 4-6 of info (16 bytes); serial: 32 bytes */
int fp_inno_get_version(uint8_t serial[32], uint8_t info[16]);
/* buf of 128 bytes; *len receives the reported length */
int fp_innoGet_SUID(uint8_t *buf, uint16_t *len);

int fp_create_key_2(fp_key_info *key);
int fp_download_priv_key_se(fp_key_info *key);
int fp_download_pub_key_se(fp_key_info *key);

int fp_employ_priv_key_sign_data(int slot, fp_crypto_info *data);
int fp_employ_priv_key_decrypt_data(int slot, fp_crypto_info *data);
int fp_employ_priv_key3_sign_data(const uint8_t uid[32], const uint8_t key_id[16],
                                  fp_crypto_info *data);
int fp_kestal_dwKeySM4(const uint8_t *key, int len);
int fp_employ_sm4_decrypt_data(fp_crypto_info *data);

int fp_enroll_begin_Kestal(uint8_t *max, const uint8_t uid[32]);
int fp_enroll_set_workmode(uint8_t *enrolled);
int fp_enroll_timedwait_Kestal(fp_enroll_info *info, int timeout);
int fp_enroll_end_Kestal(fp_enroll_end_info *end, const uint8_t uid[32],
                         const fp_finger_info *finger);
int fp_enrolled_pbKey(uint16_t finger_id, fp_enroll_info *info);

int fp_verify_set_workmode_Kestal(void);
int fp_verify_set_workmode_Kestal_UID(const uint8_t uid[32]);
int fp_verify_timedwait_Kestal(identify_info_Kestal *info, int timeout);
int fp_verify_timedwait_Kestal_UID(identify_info_Kestal *info, int timeout);
int fp_schedule_cancel(int after_verify);

/* records: FP_LIST_RECORDS pointers; *count receives the number filled */
int fp_sync_inno_uid(fp_uid_info **records, int *count);
int fp_sync_finger_by_uid(const uint8_t uid[32], fp_template_info **records, int *count);
int fp_delete_fid_se(const uint8_t uid[32], const uint8_t key_id[16]);
int fp_delete_uid_se(const uint8_t uid[32]);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define FP_STATIC_ASSERT static_assert
#else
#define FP_STATIC_ASSERT _Static_assert
#endif
FP_STATIC_ASSERT(sizeof(fp_enroll_info) == 184, "fp_enroll_info is 184 bytes");
FP_STATIC_ASSERT(offsetof(fp_enroll_info, enrolled) == 1, "enrolled count at 1");
FP_STATIC_ASSERT(offsetof(fp_enroll_info, max) == 2, "maximum at 2");
FP_STATIC_ASSERT(offsetof(fp_enroll_info, key_id_len) == 36, "key id length at 36");
FP_STATIC_ASSERT(offsetof(fp_enroll_info, key_id) == 38, "key id at 38");
FP_STATIC_ASSERT(offsetof(fp_enroll_info, public_key_len) == 54, "public key length at 54");
FP_STATIC_ASSERT(offsetof(fp_enroll_info, public_key) == 56, "public key at 56");
FP_STATIC_ASSERT(sizeof(identify_info_Kestal) == 81, "identify_info_Kestal is 81 bytes");
FP_STATIC_ASSERT(offsetof(identify_info_Kestal, uid) == 1, "uid at 1");
FP_STATIC_ASSERT(offsetof(identify_info_Kestal, key_id) == 33, "key id at 33");
FP_STATIC_ASSERT(offsetof(identify_info_Kestal, key_index) == 49, "key index at 49");
FP_STATIC_ASSERT(sizeof(fp_enroll_end_info) == 32, "end record is 32 bytes");
FP_STATIC_ASSERT(offsetof(fp_enroll_end_info, finger_id) == 2, "finger id at 2");
FP_STATIC_ASSERT(offsetof(fp_enroll_end_info, key_id) == 4, "end key id at 4");
FP_STATIC_ASSERT(sizeof(fp_finger_info) == 32, "finger record is 32 bytes");
FP_STATIC_ASSERT(offsetof(fp_finger_info, name) == 1, "finger name at 1");
FP_STATIC_ASSERT(sizeof(fp_key_info) == 24, "key record is 24 bytes");
FP_STATIC_ASSERT(offsetof(fp_key_info, key) == 8, "key pointer at 8");
FP_STATIC_ASSERT(offsetof(fp_key_info, len) == 16, "key length at 16");
FP_STATIC_ASSERT(sizeof(fp_crypto_info) == 48, "crypto record is 48 bytes");
FP_STATIC_ASSERT(offsetof(fp_crypto_info, plain) == 16, "plain pointer at 16");
FP_STATIC_ASSERT(offsetof(fp_crypto_info, plain_len) == 24, "plain length at 24");
FP_STATIC_ASSERT(offsetof(fp_crypto_info, cipher) == 32, "cipher pointer at 32");
FP_STATIC_ASSERT(offsetof(fp_crypto_info, cipher_len) == 40, "cipher length at 40");
FP_STATIC_ASSERT(sizeof(fp_uid_info) == 32, "user-id record is 32 bytes");
FP_STATIC_ASSERT(sizeof(fp_template_info) == 50, "finger record is 50 bytes");
FP_STATIC_ASSERT(offsetof(fp_template_info, key_index) == 16, "key index at 16");
FP_STATIC_ASSERT(offsetof(fp_template_info, name) == 17, "name at 17");

#endif
