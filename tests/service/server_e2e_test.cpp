// The real fpmouse_server on port 9000 with the simulated sensor, talked to by
// an independent websocket client.
#include "codec.h"
#include "service_process.h"
#include "ws_test_support.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>

using namespace wstest;

namespace {

// Every message to the service is base64 of the JSON text; answers come back the same way.
std::string request(const std::string& json) {
    return base64_encode(reinterpret_cast<const unsigned char*>(json.data()), static_cast<int>(json.size()));
}

// A reply that does not decode to JSON leaves the document a non-object, which callers check with
// IsObject before reading members.
rapidjson::Document answer_json(const std::string& base64) {
    rapidjson::Document document;
    document.Parse(base64_decode(base64).c_str());
    return document;
}

const std::string version_request = request(R"({"req_cmd":"req_device_version"})");
// regex_match needs the whole string to fit, so "1.2.3" matches while "1.2" and "1.2.3-x" do not.
const std::regex version_pattern("[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");

// The ASSERTs here leave only this helper, not the calling test.
void expect_version_answer(const std::string& answer) {
    const rapidjson::Document version = answer_json(answer);
    ASSERT_TRUE(version.IsObject()) << base64_decode(answer);
    ASSERT_TRUE(version.HasMember("deviceVersion") && version["deviceVersion"].IsString());
    EXPECT_TRUE(std::regex_match(version["deviceVersion"].GetString(), version_pattern));
    EXPECT_FALSE(version.HasMember("statusCode"));
}

}  // namespace

class ServerTest : public ::testing::Test {
protected:
    // Each test gets its own service process, started with the fixture and ended with it.
    ServiceProcess service;
};

TEST_F(ServerTest, AnswersDeviceRequestsAndNothingForTextThatIsNotJson) {
    {
        // The upgrade response, seen raw; this client then just goes away.
        Peer first;
        // This client finishes the handshake and then drops its socket without a close frame; the
        // raw client that follows shows the service still accepts upgrades.
        connect_to_service(first);
        first.ws.next_layer().close();
    }
    RawClient raw(9000);
    raw.send(upgrade_request());
    const std::string head = raw.receive_head();
    // rfind from position 0 checks that the head starts with the 101 status line.
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nServer: Boost.Beast/345\r\n"), std::string::npos) << head;
    raw.socket.close();

    Peer client;
    connect_to_service(client);
    // The text that is not JSON gets no answer: the next receive yields the mouse reply, and the
    // service's "parse has error" line is checked at the end.
    client.send(request("not json at all"));
    client.send(request(R"({"req_cmd":"req_getMouseInfo"})"));
    const std::string mouse_answer = client.receive();
    const rapidjson::Document mouse = answer_json(mouse_answer);
    ASSERT_TRUE(mouse.IsObject()) << base64_decode(mouse_answer);
    ASSERT_TRUE(mouse.HasMember("statusCode") && mouse.HasMember("data")) << base64_decode(mouse_answer);
    EXPECT_EQ(mouse["statusCode"].GetInt(), 5000);
    EXPECT_STREQ(mouse["message"].GetString(), "操作成功");
    EXPECT_STREQ(mouse["data"]["deviceName"].GetString(), "VORNIX Fingerprint Mouse");
    EXPECT_STREQ(mouse["data"]["clientId"].GetString(), "tervak_server");
    EXPECT_EQ(mouse["data"]["deviceType"].GetInt(), 1);
    EXPECT_TRUE(std::regex_match(mouse["data"]["deviceVersion"].GetString(), version_pattern));

    client.send(version_request);
    expect_version_answer(client.receive());
    client.ws.close(websocket::close_code::normal);

    // Read after the close, so the output includes every line from this client's requests.
    const std::string out = service.out();
    EXPECT_NE(out.find("parse has error\n"), std::string::npos);
}

TEST_F(ServerTest, SecondClientDisplacesTheFirstWithCloseCode1000) {
    Peer first;
    connect_to_service(first);
    first.send(version_request);
    expect_version_answer(first.receive());
    // The first client reads in the background so that it sees and answers the service's close
    // frame while the second one connects.
    auto first_end = std::async(std::launch::async, [&] { return first.read_error(); });

    Peer second;
    connect_to_service(second);
    second.send(version_request);
    // The first client must end with a clean websocket close, carrying the normal close code 1000.
    EXPECT_EQ(first_end.get(), websocket::error::closed);
    EXPECT_EQ(first.ws.reason().code, websocket::close_code::normal);
    expect_version_answer(second.receive());
    second.ws.close(websocket::close_code::normal);
}

TEST_F(ServerTest, PlainHttpGetAndAVanishedClientDoNotHarmTheService) {
    {
        Peer vanishing;
        connect_to_service(vanishing);
        vanishing.send(version_request);
        expect_version_answer(vanishing.receive());
        // Only the TCP socket is closed, so the service sees the peer vanish mid-session.
        vanishing.ws.next_layer().close();  // gone without a close frame
    }
    {
        RawClient http(9000);
        // A plain GET with no upgrade headers must be answered, but not with 101.
        http.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string response = http.receive_all();
        EXPECT_EQ(response.rfind("HTTP/1.1 101", 0), std::string::npos) << response;
        EXPECT_NE(response.find("\r\nServer: Boost.Beast/345\r\n"), std::string::npos) << response;
    }
    // A client after both must still be served normally.
    Peer next;
    connect_to_service(next);
    next.send(version_request);
    expect_version_answer(next.receive());
    next.ws.close(websocket::close_code::normal);
}

namespace {

// Another process's hold of port 9000.
tcp::acceptor listening_on_9000(asio::io_context& ioc) {
    // The acceptor is returned by move, so it keeps port 9000 bound and listening for as long as
    // the caller holds it.
    tcp::acceptor holder(ioc);
    holder.open(tcp::v4());
    holder.set_option(asio::socket_base::reuse_address(true));
    holder.bind(loopback(9000));
    holder.listen();
    return holder;
}

}  // namespace

TEST(ServerStartUpTest, PortInUseEndsWithTheErrorOnStandardErrorAndStatus1) {
    asio::io_context ioc;
    tcp::acceptor holder = listening_on_9000(ioc);

    // may_fail lets the process start and end on its own; it must exit with status 1 within
    // hang_limit, printing only the error line on stderr.
    ServiceProcess service(ServiceProcess::start::may_fail);
    EXPECT_EQ(service.wait_exit(hang_limit), 1);
    EXPECT_EQ(service.err(), "Address already in use\n");
    EXPECT_EQ(service.out(), "");
}

TEST(ServerStartUpTest, PortHeldByAnotherProcessIsNeverTalkedTo) {
    asio::io_context ioc;
    tcp::acceptor holder = listening_on_9000(ioc);

    std::string refused;
    // refused stays "" when the constructor does not throw.
    try {
        ServiceProcess service;
    } catch (const std::runtime_error& e) {
        refused = e.what();
    }
    EXPECT_EQ(refused, "port 9000 is in use by another process");
    // A non-blocking accept gives would_block only when no connection is pending, which shows that
    // nothing connected to the holder.
    holder.non_blocking(true);
    beast::error_code ec;
    holder.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the other process was connected to";
}
