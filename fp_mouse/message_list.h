// Bounded first-in-first-out list of texts shared between threads. A push onto
// a full list drops the oldest text. Takers poll; nothing blocks.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

class MessageList {
public:
    explicit MessageList(size_t capacity = 4) : m_capacity(capacity) {}

    void push(const std::string& text);
    std::optional<std::string> pop();
    size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_list;
    size_t m_capacity;
};
