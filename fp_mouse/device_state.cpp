/*
 * Defines the shared device state that device_state.h declares; every flag starts false and every
 * text empty, so each cache is filled the first time it is needed.
 */
#include "device_state.h"

std::string m_suid;
std::string m_devkey;
std::string m_devsign;
std::atomic<bool> m_has_suid{false};
std::atomic<bool> m_has_devkey{false};
std::atomic<bool> m_has_devsign{false};
// Fills only check whether this count changed, so the unsigned counter wrapping around does not
// break that check.
std::atomic<unsigned> m_detach_count{0};

std::atomic<bool> m_verifying{false};
std::atomic<bool> m_enrolling{false};
std::atomic<bool> m_need_sleep{false};

std::mutex m_event_mutex;
