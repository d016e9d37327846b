/*
 * Every call holds the mutex for its whole body; pop moves the front text out, or gives nullopt
 * when the list is empty.
 */
#include "message_list.h"

#include <cstdio>

void MessageList::push(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // With capacity 0 the empty test lets the first push in, so the list then holds one text.
    if (m_list.size() >= m_capacity && !m_list.empty()) {
        std::fputs("the list is full \n", stdout);
        std::fflush(stdout);
        m_list.pop_front();
    }
    m_list.push_back(text);
}

std::optional<std::string> MessageList::pop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_list.empty()) return std::nullopt;
    std::string text = std::move(m_list.front());
    m_list.pop_front();
    return text;
}

size_t MessageList::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_list.size();
}
