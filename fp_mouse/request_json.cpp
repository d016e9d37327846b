/*
 * A request is decoded and parsed once, at construction, and every getter checks m_ok and then
 * looks its member up again. An answer is built by streaming members into a pretty writer, and
 * json() closes that writer's root object exactly once.
 */
#include "request_json.h"

#include <cstdio>
#include <cstring>

#include "codec.h"

RequestDoc::RequestDoc(const std::string& base64_text)
    : m_decoded(base64_decode(base64_text)), m_doc(std::make_unique<rapidjson::Document>()) {
    // Iterative parsing keeps deeply nested input off the stack.
    m_doc->Parse<rapidjson::kParseIterativeFlag>(m_decoded.data(), m_decoded.size());
    // A text like "[1]" parses but is not an object, so m_ok is false and every getter reads as
    // absent.
    m_ok = !m_doc->HasParseError() && m_doc->IsObject();
}

RequestDoc::~RequestDoc() {
    std::printf("Destroy start\n");
    m_doc.reset();
    std::printf("Destroy end\n");
    std::fflush(stdout);
}

bool RequestDoc::has_string(const char* name) const {
    // Checking m_ok first keeps FindMember off a root that is not an object.
    if (!m_ok) return false;
    auto it = m_doc->FindMember(name);
    return it != m_doc->MemberEnd() && it->value.IsString();
}

bool RequestDoc::has_int(const char* name) const {
    if (!m_ok) return false;
    auto it = m_doc->FindMember(name);
    return it != m_doc->MemberEnd() && it->value.IsInt();
}

std::string RequestDoc::get_string(const char* name) const {
    if (!has_string(name)) return std::string();
    const auto& v = m_doc->FindMember(name)->value;
    // An escaped NUL ends the text.
    return std::string(v.GetString(), strnlen(v.GetString(), v.GetStringLength()));
}

int RequestDoc::get_int(const char* name) const {
    // IsInt is false for 1.5 and for 3000000000, so both read as 0.
    if (!has_int(name)) return 0;
    return m_doc->FindMember(name)->value.GetInt();
}

JsonAnswer::JsonAnswer() : m_writer(m_buffer) {
    m_writer.SetIndent(' ', 4);
    m_writer.StartObject();
}

void JsonAnswer::member(const char* key, const std::string& value) {
    m_writer.Key(key);
    // The explicit length writes the whole std::string, NULs included.
    m_writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void JsonAnswer::member(const char* key, const char* value) {
    m_writer.Key(key);
    m_writer.String(value);
}

void JsonAnswer::member(const char* key, int value) {
    m_writer.Key(key);
    m_writer.Int(value);
}

void JsonAnswer::member(const char* key, bool value) {
    m_writer.Key(key);
    m_writer.Bool(value);
}

void JsonAnswer::member(const char* key, double value) {
    m_writer.Key(key);
    m_writer.Double(value);
}

void JsonAnswer::status(int code) { member("statusCode", code); }

void JsonAnswer::status(int code, const char* message) {
    member("statusCode", code);
    member("message", message);
}

std::string JsonAnswer::json() {
    // m_closed stops a second EndObject, so json() and encoded() may be called repeatedly and give
    // the same text.
    if (!m_closed) {
        m_writer.EndObject();
        m_closed = true;
    }
    return std::string(m_buffer.GetString(), m_buffer.GetSize());
}

std::string JsonAnswer::encoded() { return encode_answer(json()); }

std::string encode_answer(const std::string& json) {
    return base64_encode(reinterpret_cast<const unsigned char*>(json.data()),
                         static_cast<int>(json.size()));
}
