// Process-wide device state shared by every FingePrint: the device caches
// with their valid flags, the busy flags that device events look at, and the
// event mutex handed to the vendor library with the event callback.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

// Texts are read and written under the m_dev_mutex of the FingePrint that is
// serving (one at a time).
extern std::string m_suid;    // serial id, 32 hex digits
extern std::string m_devkey;  // "04" + public key 2 (X||Y) in hex
extern std::string m_devsign; // hex DER device signature over m_suid + m_devkey
extern std::atomic<bool> m_has_suid;
extern std::atomic<bool> m_has_devkey;
extern std::atomic<bool> m_has_devsign;
// Bumped by every detach: a fill sets its flag only when the count did not
// move while it ran, so a value read from a mouse that has gone since is
// never kept as valid.
extern std::atomic<unsigned> m_detach_count;

extern std::atomic<bool> m_verifying;
extern std::atomic<bool> m_enrolling;
extern std::atomic<bool> m_need_sleep;

extern std::mutex m_event_mutex;
