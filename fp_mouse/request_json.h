// Reading request texts and writing answer texts: base64 of one JSON object.
#pragma once

#include <memory>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

// One parsed request. Members are optional: an absent member, or one of the
// wrong JSON type, reads as "" or 0. Releasing it prints "Destroy start" and
// "Destroy end" around the free, as every request document does.
class RequestDoc {
public:
    // Decodes the base64 text and parses it (strict JSON, iterative parser).
    explicit RequestDoc(const std::string& base64_text);
    ~RequestDoc();
    RequestDoc(const RequestDoc&) = delete;
    RequestDoc& operator=(const RequestDoc&) = delete;

    // False when the text is not JSON or its root is not an object.
    bool ok() const { return m_ok; }
    const std::string& decoded() const { return m_decoded; }

    bool has_string(const char* name) const;
    bool has_int(const char* name) const;
    // Up to the first NUL; "" when absent or not a string.
    std::string get_string(const char* name) const;
    // 0 when absent, not an integer or outside the signed 32-bit range.
    int get_int(const char* name) const;

private:
    std::string m_decoded;
    std::unique_ptr<rapidjson::Document> m_doc;
    bool m_ok = false;
};

// Builds one answer object with a pretty writer (4-space indent); members in
// the order they are written.
class JsonAnswer {
public:
    using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

    JsonAnswer();  // opens the root object
    Writer& w() { return m_writer; }

    void member(const char* key, const std::string& value);
    void member(const char* key, const char* value);
    void member(const char* key, int value);
    void member(const char* key, bool value);
    void member(const char* key, double value);
    // "statusCode" alone, or "statusCode" and "message".
    void status(int code);
    void status(int code, const char* message);

    // Ends the root object (once) and gives the JSON text.
    std::string json();
    // base64 of json().
    std::string encoded();

private:
    rapidjson::StringBuffer m_buffer;
    Writer m_writer;
    bool m_closed = false;
};

std::string encode_answer(const std::string& json);
