#include "accept_loop.h"

#include "message_list.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

namespace {

constexpr std::chrono::milliseconds poll_interval(50);
constexpr std::chrono::milliseconds failed_accept_pause(100);

// One accept thread's view of the shared state.
struct side {
    bool& own_run;
    bool& own_preempt;
    std::condition_variable& own_cond;
    bool& other_run;
    bool& other_preempt;
    std::condition_variable& other_cond;
};

side side_of(accept_state& s, int thread_number) {
    if (thread_number == 1)
        return {s.thread1_run, s.thread1_preempt, s.thread1_cond, s.thread2_run, s.thread2_preempt, s.thread2_cond};
    return {s.thread2_run, s.thread2_preempt, s.thread2_cond, s.thread1_run, s.thread1_preempt, s.thread1_cond};
}

struct texts {
    const char* loop_top;  // format: own run flag, other's run flag
    const char* accept_start;
    const char* accept_ok;
    const char* start_wait;
    const char* end_wait;
    const char* finger_made;
    const char* thread_exit;
};

const texts thread1_texts{"thread1_run =%d,thread2_run=%d\n",
                          "accept_next start 1",
                          "accept_next ok 1",
                          "Start wait 1\n",
                          "end wait 1\n",
                          "accept_next",
                          "thread exit 1 *************************\n"};
const texts thread2_texts{"thread2_run =%d,thread1_run=%d\n",
                          "accept_next start 2",
                          "accept_next ok 2",
                          "Start wait 2\n",
                          "End wait 2\n",
                          "accept_next2",
                          "thread exit 2 *************************\n"};

// One line, head then tail, and its end under one hold of the stream's lock,
// then a flush: the threads print at the same time, and a line must not be
// split by another one.
void say(std::string_view head, std::string_view tail = {}) {
    flockfile(stdout);
    // An empty view may hold no pointer at all, which fwrite must not get.
    if (!head.empty()) std::fwrite(head.data(), 1, head.size(), stdout);
    if (!tail.empty()) std::fwrite(tail.data(), 1, tail.size(), stdout);
    std::fputc('\n', stdout);
    funlockfile(stdout);
    std::fflush(stdout);
}

// Writes the finger's answers until the connection is stopped.
void write_answers(ws::connection& connection, IFinger& finger, std::mutex& thread_mutex,
                   bool& connection_stop) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(thread_mutex);
            if (connection_stop) return;
        }
        std::string answer;
        try {
            answer = finger_next_response(finger);
        } catch (const std::exception& e) {
            say("response failed: ", e.what());
        }
        if (answer.empty()) {
            std::this_thread::sleep_for(poll_interval);
            continue;
        }
        say(answer);
        try {
            connection.async_write(answer).get();
        } catch (const std::exception& e) {
            say("write failed: ", e.what());
            std::lock_guard<std::mutex> lock(thread_mutex);
            connection_stop = true;
        }
    }
}

// Runs the reader and the handler for one connection and writes its answers
// until the connection ends; both threads are joined before it returns.
void run_connection(ws::connection& connection, IFinger& finger, std::mutex& thread_mutex,
                    const bool& own_preempt, bool& connection_stop, MessageList& inbox) {
    std::thread reader(connection_reader, std::ref(connection), std::ref(thread_mutex),
                       std::ref(connection_stop), std::ref(inbox));
    std::thread handler;
    try {
        handler = std::thread(connection_handler, std::ref(connection), std::ref(thread_mutex),
                              std::cref(own_preempt), std::ref(connection_stop), std::ref(inbox),
                              std::ref(finger));
    } catch (const std::exception& e) {
        // Without a handler nobody closes: do it here so the reader ends.
        say("connection failed: ", e.what());
        {
            std::lock_guard<std::mutex> lock(thread_mutex);
            connection_stop = true;
        }
        try {
            connection.close();
        } catch (const std::exception&) {
        }
        reader.join();
        return;
    }
    write_answers(connection, finger, thread_mutex, connection_stop);
    reader.join();
    handler.join();
}

// Steps from the accepted client to the end of its connection. The
// connection is a parameter so that it is destroyed last, after the finger.
void serve_client(ws::connection connection, accept_state& state, const side& me, const texts& t,
                  const std::string& data_dir, const finger_factory& make_finger) noexcept {
    say(t.accept_ok);
    {
        std::lock_guard<std::mutex> lock(state.thread_mutex);
        me.other_preempt = true;
        me.own_preempt = false;
    }
    {
        // Test and claim in one hold: at most one connection is served.
        std::unique_lock<std::mutex> lock(state.thread_mutex);
        std::fputs(t.start_wait, stdout);
        while (me.other_run) {
            // The other thread took a still newer client after its own
            // connection ended: that one wins, and this older client is
            // closed, or nobody would ever displace the one now served.
            if (me.own_preempt) {
                me.own_preempt = false;
                return;
            }
            me.own_cond.wait_for(lock, poll_interval);
        }
        std::fputs(t.end_wait, stdout);
        me.own_run = true;
    }

    std::shared_ptr<IFinger> finger;
    try {
        finger = make_finger(data_dir);
    } catch (const std::exception& e) {
        say("connection failed: ", e.what());
    }
    {
        MessageList inbox(4);
        bool connection_stop = false;
        if (finger) {
            say(t.finger_made);
            try {
                run_connection(connection, *finger, state.thread_mutex, me.own_preempt, connection_stop,
                               inbox);
            } catch (const std::exception& e) {
                // Only starting the reader can fail here, before any thread runs.
                say("connection failed: ", e.what());
            }
        }
        {
            std::lock_guard<std::mutex> lock(state.thread_mutex);
            me.own_preempt = false;
        }
        std::fputs(t.thread_exit, stdout);
    }
    // The finger goes before the connection and before the run flag is
    // cleared, so the next one is made only after this one is gone.
    finger.reset();
}

}  // namespace

void accept_loop(accept_state& state, int thread_number, ws::connection::listener& listener,
                 const std::string& data_dir, const finger_factory& make_finger,
                 const std::atomic<bool>& stop) {
    const side me = side_of(state, thread_number);
    const texts& t = thread_number == 1 ? thread1_texts : thread2_texts;
    for (;;) {
        if (thread_number == 2) say(t.accept_start);
        {
            std::lock_guard<std::mutex> lock(state.thread_mutex);
            me.own_run = false;
            std::printf(t.loop_top, me.own_run ? 1 : 0, me.other_run ? 1 : 0);
            me.other_cond.notify_one();
        }
        if (stop) return;
        if (thread_number == 1) say(t.accept_start);

        std::future<ws::connection> accepted = listener.accept_next();
        try {
            // Only the accept throws here: serving reports its own failures.
            serve_client(accepted.get(), state, me, t, data_dir, make_finger);
        } catch (const std::exception& e) {
            say("accept failed: ", e.what());
            // A failure that repeats at once (no file descriptors) must not spin.
            std::this_thread::sleep_for(failed_accept_pause);
        }
    }
}

void connection_reader(ws::connection& connection, std::mutex& thread_mutex, bool& connection_stop,
                       MessageList& inbox) {
    for (;;) {
        std::string text;
        try {
            text = connection.async_read().get();
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(thread_mutex);
            say("Async exception: ", e.what());
            connection_stop = true;
            return;
        }
        say("read str", text);
        inbox.push(text);
    }
}

void connection_handler(ws::connection& connection, std::mutex& thread_mutex, const bool& own_preempt,
                        bool& connection_stop, MessageList& inbox, IFinger& finger) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(thread_mutex);
            if (own_preempt || connection_stop) {
                connection_stop = true;
                // Held through the close: the flags stay still until it is over;
                // the close needs only the I/O threads, bounded by its time-out.
                try {
                    connection.close();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s\n", e.what());
                }
                return;
            }
        }
        std::optional<std::string> text = inbox.pop();
        if (!text) {
            std::this_thread::sleep_for(poll_interval);
            continue;
        }
        say("get_str", *text);
        int result = -1;
        try {
            result = finger_submit_request(finger, *text);
        } catch (const std::exception& e) {
            say("submit failed: ", e.what());
        }
        std::fputs("parse over\n", stdout);
        if (result < 0) std::fputs("parse has error\n", stdout);
    }
}

int finger_submit_request(IFinger& finger, const std::string& request) {
    return finger.submit_request(request);
}

std::string finger_next_response(IFinger& finger) { return finger.next_response(); }
