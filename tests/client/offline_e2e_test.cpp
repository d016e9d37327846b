// fpmouse_offline against the real fpmouse_server with the simulated sensor.
#include "codec.h"
#include "service_process.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace wstest;

TEST(OfflineEndToEndTest, ReplyLineCarriesTheOfflineAnswer) {
    ServiceProcess service;
    {
        // The probe connection proves the service accepts before the program starts; closing it
        // with a normal code frees the service for the program.
        Peer probe;  // waits until the service listens
        connect_to_service(probe);
        probe.ws.close(websocket::close_code::normal);
    }

    std::string out;
    FILE* pipe = popen(FPMOUSE_OFFLINE_PATH, "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;

    const std::string marker = "get_s***********=>";
    const size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    const size_t end = out.find('\n', at);
    // The reply runs from the end of the marker to the next newline; if no newline follows, end is
    // npos and substr takes the rest of the output.
    const std::string reply = out.substr(at + marker.size(), end - at - marker.size());
    rapidjson::Document answer;
    // The printed reply is base64 of a JSON object; decoding and parsing it lets the test read
    // statusCode and message.
    answer.Parse(base64_decode(reply).c_str());
    ASSERT_TRUE(answer.IsObject()) << base64_decode(reply);
    EXPECT_EQ(answer["statusCode"].GetInt(), 5011);
    EXPECT_STREQ(answer["message"].GetString(), "未检测到设备,请重新拔插设备！");
    // The send line must come before the reply marker.
    EXPECT_LT(out.find("send ok\n"), at) << out;
}
