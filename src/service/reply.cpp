/*
 * Fills in JSON replies and plain-text refusals. Both writeJSON overloads set the status and
 * headers, then take the body from one shared template that dumps, escapes and ends the text with
 * a line feed.
 */
#include "service/reply.hpp"

namespace zs::service {
namespace {

// The characters escaped here never appear outside strings in compact JSON,
// so a byte pass over the dump is exact.
std::string escapeForHTML(const std::string& in) {
    std::string out;
    out.reserve(in.size() + 16);
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
                   (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
            out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // U+2028 is the bytes E2 80 A8: two are skipped here and the loop's own step passes
            // the third.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

template <class J>
std::string encode(const J& v) {
    // The replace handler keeps dump from throwing on invalid UTF-8. Non-ASCII text is left raw,
    // which is why the next step looks for U+2028 as bytes.
    std::string s = v.dump(-1, ' ', false, J::error_handler_t::replace);
    s = escapeForHTML(s);
    s += '\n';
    return s;
}

void jsonHeaders(Response& res) {
    res.status = 200;
    res.set("Content-Type", "application/json");
    res.set("Cache-Control", "no-store");
}

}  // namespace

std::string encodeJSON(const nlohmann::json& v) { return encode(v); }
std::string encodeJSON(const nlohmann::ordered_json& v) { return encode(v); }

void writeJSON(Response& res, const nlohmann::json& v) {
    jsonHeaders(res);
    res.body = encodeJSON(v);
}

void writeJSON(Response& res, const nlohmann::ordered_json& v) {
    jsonHeaders(res);
    res.body = encodeJSON(v);
}

void refuse(Response& res, int status, const std::string& message) {
    res.status = status;
    // A length set earlier would describe the body replaced below; unrelated headers already set
    // stay.
    res.erase("Content-Length");
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body = message + "\n";
}

}  // namespace zs::service
