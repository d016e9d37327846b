// The one-client-at-a-time connection loop of fpmouse_server. Two accept
// threads run accept_loop; the one that accepts a client asks the serving one
// to give way, waits until it serves nothing, then serves its client with a
// reader thread (messages into the inbox) and a handler thread (inbox into the
// IFinger), writing the IFinger's answers itself. A newer client therefore
// displaces the current one.
#pragma once

#include "ifinger.h"
#include "listener.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class MessageList;

// Shared by both accept threads. Every flag, and the stop flag of each
// connection, is read and written only under thread_mutex.
struct accept_state {
    std::mutex thread_mutex;
    std::condition_variable thread1_cond;  // accept thread 1 waits on it
    std::condition_variable thread2_cond;  // accept thread 2 waits on it
    bool thread1_run = false;              // accept thread 1 serves a connection
    bool thread1_preempt = false;          // ... which must give way to a newer client
    bool thread2_run = false;
    bool thread2_preempt = false;
};

// Makes the IFinger of one connection from the data directory.
using finger_factory = std::function<std::shared_ptr<IFinger>(const std::string& dir)>;

// Body of accept thread thread_number (1 or 2), which picks its flags and
// its printed texts. Runs for ever; an owner that sets stop makes it return
// at its next loop top (an accept already pending must complete first).
void accept_loop(accept_state& state, int thread_number, ws::connection::listener& listener,
                 const std::string& data_dir, const finger_factory& make_finger,
                 const std::atomic<bool>& stop);

// Reads messages into inbox until a read fails, then sets connection_stop.
void connection_reader(ws::connection& connection, std::mutex& thread_mutex, bool& connection_stop,
                       MessageList& inbox);

// Hands inbox texts to finger until own_preempt or connection_stop is set,
// then closes the connection (holding thread_mutex for the whole close).
void connection_handler(ws::connection& connection, std::mutex& thread_mutex, const bool& own_preempt,
                        bool& connection_stop, MessageList& inbox, IFinger& finger);

// 0 when the text was taken, -1 when it is not JSON.
int finger_submit_request(IFinger& finger, const std::string& request);
// The oldest answer, or "" when there is none.
std::string finger_next_response(IFinger& finger);
