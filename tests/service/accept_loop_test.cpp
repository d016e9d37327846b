// The two accept threads serving one client at a time, in-process on a spare
// port, with an IFinger that answers "answer:<request>", answers "bytes:<n>"
// with n bytes, and refuses "not json".
#include "accept_loop.h"
#include "listener.h"
#include "net_server.h"
#include "text_count.h"
#include "ws_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace wstest;

namespace {

// What happened to the fingers of the connections, in order.
class FingerLog {
public:
    void made(int id) { note("made " + std::to_string(id), +1); }
    void gone(int id) { note("gone " + std::to_string(id), -1); }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    int most_alive() {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_alive_;
    }

private:
    void note(const std::string& event, int change) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        alive_ += change;
        most_alive_ = std::max(most_alive_, alive_);
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
    int alive_ = 0;
    int most_alive_ = 0;
};

// Holds an answer back, inside next_response, until it is opened: so a test
// can end the connection between the taking of an answer and its write.
class AnswerGate {
public:
    void close() { set(false); }
    void open() { set(true); }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --held_;
    }
    // True once an answer is held back.
    bool holds_one(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return held_ > 0; });
    }

private:
    void set(bool open) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = open;
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int held_ = 0;
};

class EchoFinger : public IFinger {
public:
    EchoFinger(FingerLog& log, AnswerGate& gate, int id) : log_(log), gate_(gate), id_(id) { log_.made(id_); }
    ~EchoFinger() override { log_.gone(id_); }

    int submit_request(const std::string& request) override {
        if (request == "not json") return -1;
        std::string answer = "answer:" + request;
        // A big answer without a big request, which would cost the reading
        // side far more time.
        if (request.rfind("bytes:", 0) == 0) answer.assign(std::stoul(request.substr(6)), 'r');
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(std::move(answer));
        return 0;
    }
    std::string next_response() override {
        std::string next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (answers_.empty()) return "";
            next = answers_.front();
            answers_.pop_front();
        }
        gate_.pass();
        return next;
    }

private:
    FingerLog& log_;
    AnswerGate& gate_;
    int id_;
    std::mutex mutex_;
    std::deque<std::string> answers_;
};

using Lines = std::vector<std::string>;

// "" when every piece occurs in text in this order, else the first missing.
// Other threads' lines may come in between.
std::string missing_in_order(const std::string& text, std::initializer_list<Lines> parts) {
    size_t at = 0;
    for (const Lines& pieces : parts) {
        for (const std::string& piece : pieces) {
            at = text.find(piece, at);
            if (at == std::string::npos) return piece;
            at += piece.size();
        }
    }
    return "";
}

// The lines of accept thread n (1 or 2) while it serves and tears down.
struct ThreadLines {
    std::string ok, start_wait, end_wait, finger_made;
    Lines teardown;
};

ThreadLines lines_of(int n) {
    const std::string me = std::to_string(n), other = std::to_string(3 - n);
    // The served connection, emptied by the handler's close.
    Lines teardown = {"thread exit " + me + " *************************\n", "~connection start\n",
                      "stream_=>(nil)\n", "~connection  end\n"};
    if (n == 2) teardown.push_back("accept_next start 2\n");
    teardown.push_back("thread" + me + "_run =0,thread" + other + "_run=0\n");
    return {"accept_next ok " + me + "\n", "Start wait " + me + "\n", n == 1 ? "end wait 1\n" : "End wait 2\n",
            n == 1 ? "accept_next\n" : "accept_next2\n", teardown};
}

}  // namespace

class AcceptLoopTest : public ::testing::Test {
protected:
    void SetUp() override { start({1, 2}); }
    void start(std::initializer_list<int> numbers) {
        for (int number : numbers)
            threads.emplace_back([this, number] {
                accept_loop(state, number, *listener, "data-dir", make_finger, stop);
                ++ended;
            });
    }
    void TearDown() override {
        // Each accept thread ends at its next loop top; one waiting in an
        // accept needs a client, whose failed handshake brings it there.
        stop = true;
        gate.open();
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (ended < static_cast<int>(threads.size()) && std::chrono::steady_clock::now() < until) {
            try {
                RawClient poke(listener->port());
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(ended, static_cast<int>(threads.size())) << "accept threads did not end";
        for (auto& t : threads) t.join();
        EXPECT_EQ(log.most_alive(), 1) << "two connections were served at once";
    }

    net::server io;
    std::shared_ptr<ws::connection::listener> listener =
        std::make_shared<ws::connection::listener>(io.ioc_, "127.0.0.1", 0);
    accept_state state;
    FingerLog log;
    AnswerGate gate;
    std::atomic<int> fingers{0};
    finger_factory make_finger = [this](const std::string& dir) -> std::shared_ptr<IFinger> {
        EXPECT_EQ(dir, "data-dir");
        return std::make_shared<EchoFinger>(log, gate, ++fingers);
    };
    std::atomic<bool> stop{false};
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
};

TEST_F(AcceptLoopTest, AnswersRequestsAndGivesNoAnswerToTextThatIsNotJson) {
    Peer client;
    client.connect(listener->port());
    client.send("not json");
    client.send("first");
    EXPECT_EQ(client.receive(), "answer:first");
    client.send("second");
    EXPECT_EQ(client.receive(), "answer:second");
    client.ws.close(websocket::close_code::normal);
}

TEST_F(AcceptLoopTest, NewerClientDisplacesTheOlderAfterItsFingerIsGone) {
    Peer first;
    first.connect(listener->port());
    first.send("a");
    EXPECT_EQ(first.receive(), "answer:a");

    Peer second;
    second.connect(listener->port());
    second.send("b");  // read once the second connection is served
    EXPECT_EQ(first.read_error(), websocket::error::closed);
    EXPECT_EQ(first.ws.reason().code, websocket::close_code::normal);
    EXPECT_EQ(second.receive(), "answer:b");
    EXPECT_EQ(log.events(), (std::vector<std::string>{"made 1", "gone 1", "made 2"}));
    second.ws.close(websocket::close_code::normal);
}

TEST_F(AcceptLoopTest, ClientsInQuickSuccessionLeaveTheLastOneServed) {
    Peer clients[3];
    std::future<beast::error_code> ends[2];
    for (int i = 0; i < 3; ++i) {
        clients[i].connect(listener->port());
        // The displaced ones keep reading, so that they answer the close.
        if (i < 2) ends[i] = std::async(std::launch::async, [&, i] { return clients[i].read_error(); });
    }
    clients[2].send("last");
    EXPECT_EQ(clients[2].receive(), "answer:last");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ends[i].get(), websocket::error::closed) << "client " << i;
        EXPECT_EQ(clients[i].ws.reason().code, websocket::close_code::normal) << "client " << i;
    }
    clients[2].ws.close(websocket::close_code::normal);
}

TEST_F(AcceptLoopTest, VanishedClientAndFailedHandshakesDoNotHarmTheService) {
    {
        Peer vanishing;
        vanishing.connect(listener->port());
        vanishing.send("x");
        EXPECT_EQ(vanishing.receive(), "answer:x");
        vanishing.ws.next_layer().close();  // no close frame
    }
    {
        RawClient http(listener->port());
        http.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_NE(http.receive_all().find("\r\nServer: Boost.Beast/345\r\n"), std::string::npos);
    }
    Peer next;
    next.connect(listener->port());
    next.send("y");
    EXPECT_EQ(next.receive(), "answer:y");
    next.ws.close(websocket::close_code::normal);
}

TEST_F(AcceptLoopTest, EachThreadPrintsItsOwnLinesInOrder) {
    StdoutCapture out;
    ::testing::internal::CaptureStderr();
    Peer first;
    first.connect(listener->port());
    first.send("a");
    EXPECT_EQ(first.receive(), "answer:a");
    Peer second;  // taken by the other accept thread, which displaces the first
    second.connect(listener->port());
    second.send("b");
    EXPECT_EQ(first.read_error(), websocket::error::closed);
    EXPECT_EQ(second.receive(), "answer:b");
    second.ws.close(websocket::close_code::normal);  // the service's close then fails

    std::string printed = out.text();
    const size_t served_by = printed.find("accept_next ok ");
    ASSERT_NE(served_by, std::string::npos) << printed;
    const int x = printed[served_by + 15] - '0';
    const ThreadLines one = lines_of(x), two = lines_of(3 - x);
    for (auto until = std::chrono::steady_clock::now() + hang_limit;
         !missing_in_order(printed, {{two.ok}, two.teardown}).empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
        printed = out.text();
    out.finish();
    const std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(missing_in_order(printed, {{one.ok, one.start_wait, one.end_wait, one.finger_made, "read stra\n",
                                          "get_stra\n", "answer:a\n", two.ok},
                                         one.teardown,
                                         {two.end_wait, two.finger_made, "read strb\n", "get_strb\n", "answer:b\n",
                                          "write complete\n"},
                                         two.teardown}),
              "")
        << printed;
    // Whether the older thread's teardown or the newer one's waiting is
    // printed first is up to the scheduler.
    EXPECT_EQ(missing_in_order(printed, {{two.ok, two.start_wait, two.end_wait}}), "") << printed;
    EXPECT_EQ(missing_in_order(printed, {{two.ok, "stream_=>0x", "Async exception: "}, one.teardown}), "")
        << printed;
    EXPECT_EQ(missing_in_order(printed,
                               {one.teardown,
                                {"Async exception: The WebSocket stream was gracefully closed at both endpoints\n"},
                                two.teardown}),
              "")
        << printed;
    // A write completes before its thread goes on.
    EXPECT_EQ(missing_in_order(printed, {{"answer:a\n", "write complete\n"}, one.teardown}), "") << printed;
    if (x == 1) {
        EXPECT_EQ(missing_in_order(printed, {one.teardown, {"accept_next start 1\n"}}), "") << printed;
    }
    EXPECT_EQ(missing_in_order(printed, {{"parse over\n", "parse over\n"}}), "") << printed;
    EXPECT_EQ(printed.find("parse has error"), std::string::npos) << printed;
    // Only the failed close of the second connection goes to standard error.
    const std::string cancelled = asio::error::make_error_code(asio::error::operation_aborted).message();
    EXPECT_EQ(errors, cancelled + "\n");
    EXPECT_EQ(printed.find("\n" + cancelled + "\n"), std::string::npos) << printed;
}

namespace {

// Waits until the printed output holds more than `seen` loop-top lines.
bool next_loop_top(StdoutCapture& out, size_t seen, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count_of(out.text(), "_run =") <= seen) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A new client's answer to request, unless it never came.
std::optional<std::string> served(std::uint16_t port, const std::string& request) {
    Peer next;
    next.connect(port);
    next.send(request);
    const std::optional<std::string> answer = receive_within(next, hang_limit);
    beast::error_code ignored;
    if (answer)
        next.ws.close(websocket::close_code::normal, ignored);
    else
        next.ws.next_layer().close(ignored);  // nobody would answer a close frame
    return answer;
}

void expect_served(std::uint16_t port, const std::string& request) {
    EXPECT_EQ(served(port, request), "answer:" + request) << "the next client was not served";
}

// How far the service got with request and its answer, from its printed lines.
std::string how_far(const std::string& printed, const std::string& request, const std::string& answer) {
    const std::string steps[][2] = {{"read str" + request + "\n", "read"},
                                    {"get_str" + request + "\n", "handed to the finger"},
                                    {"\n" + answer + "\n", "answered, and the answer taken for its write"}};
    std::string reached = "the request was not read";
    for (const auto& step : steps)
        if (printed.find(step[0]) != std::string::npos) reached = std::string("the request was ") + step[1];
    return reached + ", " + std::to_string(count_of(printed, "write complete\n")) + " writes complete";
}

}  // namespace

// One accept thread, so that every loop-top line printed is its own.
class OneAcceptThreadTest : public AcceptLoopTest {
protected:
    void SetUp() override { start({1}); }
};

TEST_F(OneAcceptThreadTest, FailedAcceptsAndWritesArePrintedAndTheNextClientIsServed) {
    struct Case {
        const char* name;
        std::function<void(StdoutCapture&)> fail;
        std::string line;
    };
    const std::uint16_t port = listener->port();
    const Case cases[] = {
        {"client gone before its handshake",
         [&](StdoutCapture&) { RawClient quitter(port); },
         "accept failed: "},
        {"client gone before its answer is written",
         [&](StdoutCapture& out) {
             gate.close();
             Peer vanishing;
             vanishing.connect(port);
             vanishing.send("x");
             ASSERT_TRUE(gate.holds_one(hang_limit));
             vanishing.ws.next_layer().close();  // no close frame
             // Lines of this connection, not of the one before, still ending.
             const auto printed_after_request = [&out](const std::string& line) {
                 for (auto until = std::chrono::steady_clock::now() + hang_limit;
                      std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
                     const std::string text = out.text();
                     const size_t request = text.find("read strx\n");
                     if (request != std::string::npos && text.find(line, request) != std::string::npos) return true;
                 }
                 return false;
             };
             // The handler has taken the stream (the line is printed while
             // it does, under the lock a write takes): the answer held back
             // now meets an empty connection.
             ASSERT_TRUE(printed_after_request("Async exception: ")) << out.text();
             ASSERT_TRUE(printed_after_request("stream_=>0x")) << out.text();
             gate.open();
         },
         "write failed: not connected\n"},
    };
    for (const Case& c : cases) {
        StdoutCapture out;
        const auto began = std::chrono::steady_clock::now();
        c.fail(out);
        const bool printed_line = out.wait_for(c.line);
        const std::string before = out.text();
        const bool went_on =
            printed_line && next_loop_top(out, count_of(before.substr(0, before.find(c.line)), "_run ="), hang_limit);
        // A failed accept pauses before the next one, so that a failure that
        // repeats at once does not spin.
        const auto pause = std::chrono::steady_clock::now() - began;
        const std::string printed = out.finish();
        ASSERT_TRUE(printed_line) << c.name << "\n" << printed;
        ASSERT_TRUE(went_on) << c.name << "\n" << printed;
        if (c.line == "accept failed: ") {
            EXPECT_GE(pause, 100ms) << "no pause after a failed accept";
        }
        expect_served(port, "y");
    }
}

// Connections that give up a close after one second.
class ShortCloseAcceptLoopTest : public AcceptLoopTest {
protected:
    void SetUp() override {
        listener = std::make_shared<ws::connection::listener>(io.ioc_, "127.0.0.1", 0,
                                                              websocket::stream_base::timeout{1s, 300s, true});
        AcceptLoopTest::SetUp();
    }
};

TEST_F(ShortCloseAcceptLoopTest, ClientThatStopsReadingIsDisplacedByANewerOne) {
    // A request whose answer is more than every buffer on the way takes.
    const size_t big = more_than_socket_buffers();
    const std::string big_request = "bytes:" + std::to_string(big);
    StdoutCapture out;
    Peer stalled;  // a small receive buffer that it never empties
    stalled.ws.next_layer().open(tcp::v4());
    stalled.ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    stalled.connect(listener->port());
    // An answer of more than its window first: once that is shut and nothing
    // is on the way, no room ever frees up in the service's buffer.
    stalled.send("bytes:" + std::to_string(64 << 10));
    int service_socket = -1;
    const bool shut = eventually([&] {
        if (service_socket < 0) service_socket = far_end(stalled.ws.next_layer());
        return service_socket >= 0 && window_shut(service_socket);
    });
    ASSERT_TRUE(shut) << "the first answer never shut the client's window";
    ASSERT_FALSE(write_waited(service_socket)) << "a write waited for room already";
    // The request, then a frame now and then, as a stalled client that still
    // holds its socket does.
    std::atomic<bool> talking{true};
    std::thread talker([&] {
        beast::error_code ec;
        stalled.ws.write(asio::buffer(big_request), ec);
        while (talking && !ec) {
            for (int wait = 10; wait > 0 && talking; --wait) std::this_thread::sleep_for(50ms);
            stalled.ws.write(asio::buffer(std::string("ping")), ec);
        }
    });
    // Once the answer's write waits for room, it waits for good.
    const bool stuck = eventually([&] { return write_waited(service_socket); });

    const std::optional<std::string> answer = served(listener->port(), "newer");
    talking = false;
    talker.join();
    stalled.ws.next_layer().close();  // ends the connection too where its close never would
    const std::string printed = out.finish();
    ASSERT_TRUE(stuck) << "the answer's write never waited for room; "
                       << how_far(printed, big_request, std::string(big, 'r'));
    EXPECT_EQ(answer, "answer:newer") << "the newer client was not served";
    const std::string cancelled = asio::error::make_error_code(asio::error::operation_aborted).message();
    const size_t failed = printed.find("write failed: ");
    EXPECT_NE(printed.find("\nwrite failed: " + cancelled + "\n"), std::string::npos)
        << "the stalled write was not cut off by the close: "
        << (failed == std::string::npos ? "no write failed"
                                        : printed.substr(failed, printed.find('\n', failed) - failed));
}

// Accept thread 2 alone, while thread 1 counts as serving.
class LoneAcceptThreadTest : public AcceptLoopTest {
protected:
    void SetUp() override {
        state.thread1_run = true;
        start({2});
    }
    void TearDown() override {
        // What thread 1 does once its client is gone, also after a failure.
        {
            std::lock_guard<std::mutex> lock(state.thread_mutex);
            state.thread1_run = false;
        }
        state.thread2_cond.notify_one();
        AcceptLoopTest::TearDown();
    }
};

TEST_F(LoneAcceptThreadTest, WaitingThreadGivesWayToAStillNewerClient) {
    StdoutCapture out;
    Peer older;
    older.connect(listener->port());
    ASSERT_TRUE(out.wait_for("Start wait 2\n")) << out.text();
    auto older_end = std::async(std::launch::async, [&] { return older.read_error(); });
    {
        // What thread 1 does when it accepts a still newer client.
        std::lock_guard<std::mutex> lock(state.thread_mutex);
        state.thread2_preempt = true;
    }
    const bool gave_way = older_end.wait_for(hang_limit) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(state.thread_mutex);
        state.thread1_run = false;
    }
    state.thread2_cond.notify_one();
    if (!gave_way) older.ws.next_layer().shutdown(tcp::socket::shutdown_both);
    ASSERT_TRUE(gave_way) << "the older client was kept waiting:\n" << out.text();
    EXPECT_EQ(older_end.get(), websocket::error::closed);
    EXPECT_EQ(older.ws.reason().code, websocket::close_code::normal);
    EXPECT_EQ(log.events(), std::vector<std::string>{}) << "the older client was served";
    out.finish();
    expect_served(listener->port(), "next");
}
