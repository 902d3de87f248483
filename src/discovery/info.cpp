// The TV app's info endpoint: the request, the rules a reply must meet, and the
// document's JSON form.
#include <cmath>
#include <cstdlib>
#include <thread>

#include "common/http_get.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "discovery/discovery.hpp"

namespace zs::discovery {

using ojson = nlohmann::ordered_json;

namespace {

// ---- the document as a JSON value -------------------------------------------------

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a "\uXXXX" escape starting at s[i] (the backslash), or -1.
int escapedUnit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (!isHex(s[k])) return -1;
        char c = s[k];
        v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

// Length of the JSON number at the start of s (RFC 8259 grammar), or 0 when s does
// not start with one.
std::size_t numberLen(std::string_view s) {
    auto digits = [&](std::size_t i) {
        std::size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        return j - i;
    };
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else {
        std::size_t n = digits(i);
        if (n == 0) return 0;
        i += n;
    }
    if (i < s.size() && s[i] == '.') {
        std::size_t n = digits(i + 1);
        if (n == 0) return 0;
        i += 1 + n;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        std::size_t n = digits(j);
        if (n == 0) return 0;
        i = j + n;
    }
    return i;
}

// The largest finite double in JSON text, for a number too large to be represented.
constexpr std::string_view kLargestNumber = "1.7976931348623157e308";

// The JSON library refuses invalid UTF-8 and unpaired surrogate escapes, which the
// info document may hold inside its strings. Replace both by U+FFFD first. This never
// changes whether the document is valid: the replacement is valid wherever the
// original was (inside a string), and a byte of 0x80 or above outside a string is
// invalid before and after.
std::string sanitize(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size() + 16);
    bool inString = false;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            std::size_t bad = 0, n = utf8Len(s, i, &bad);
            if (n) {
                out.append(s.substr(i, n));
                i += n;
            } else {
                out += kReplacement;
                i += bad;
            }
            continue;
        }
        if (!inString && (c == '-' || (c >= '0' && c <= '9'))) {
            // A number beyond the double range (1e400) is valid JSON that the library
            // cannot hold; it stands for the largest one instead. Validity is unchanged:
            // only a well-formed number is replaced, and by another well-formed one.
            const std::size_t n = numberLen(s.substr(i));
            if (n == 0) {
                out += c;
                ++i;
                continue;
            }
            const std::string number(s.substr(i, n));
            const double v = std::strtod(number.c_str(), nullptr);
            if (std::isinf(v)) {
                if (c == '-') out += '-';
                out += kLargestNumber;
            } else {
                out += number;
            }
            i += n;
            continue;
        }
        if (!inString) {
            inString = c == '"';
        } else if (c == '"') {
            inString = false;
        } else if (c == '\\') {
            int u = escapedUnit(s, i);
            if (u >= 0xD800 && u <= 0xDBFF) {
                int next = escapedUnit(s, i + 6);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    out.append(s.substr(i, 12));
                    i += 12;
                } else {
                    out += "\\ufffd";
                    i += 6;
                }
                continue;
            }
            if (u >= 0xDC00 && u <= 0xDFFF) {
                out += "\\ufffd";
                i += 6;
                continue;
            }
            // Any other escape: copy the backslash and the escaped character together so
            // that an escaped quote does not end the string.
            out += c;
            if (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0x80) out += s[++i];
            ++i;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// ---- the request ------------------------------------------------------------------

std::optional<InfoDoc> fetchOne(const std::string& url) {
    http::GetOptions opts;
    opts.limit = kInfoTimeout;
    // The TV is on the local network; a proxy from the environment could not reach it.
    opts.noProxy = true;
    auto reply = http::getText(url, opts, kInfoMaxBody);
    if (!reply) return std::nullopt;
    return qualifiedInfo(reply->status, std::move(reply->body));
}

// A field as the page's reader shows it: text as it is, a number or true/false as its text.
std::string fieldText(const ojson& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number() || v.is_boolean()) return v.dump();
    return {};
}

}  // namespace

std::string cleanJSONText(std::string_view text) { return sanitize(text); }

std::string infoURL(const std::string& host) {
    return "http://" + joinHostPort(host, kInfoPort) + std::string(kInfoPath);
}

std::optional<ojson> parseInfo(std::string_view doc) {
    // The library would skip a byte-order mark; it is not whitespace, so it is not allowed.
    if (doc.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    std::string clean = sanitize(doc);
    // Repeated names are kept in place: the document is shown as the TV sent it.
    ojson root;
    JsonBuilder b(root, JsonBuilder::Repeated::Keep);
    bool ok = false;
    try {
        ok = ojson::sax_parse(clean.begin(), clean.end(), &b, nlohmann::json::input_format_t::json, true,
                              false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
    return root;
}

std::optional<InfoDoc> readInfoDoc(std::string text) {
    auto value = parseInfo(text);
    if (!value) return std::nullopt;
    InfoDoc d;
    d.text = std::move(text);
    d.value = std::move(*value);
    if (d.value.is_object()) {
        // Every member in order, so that the last of repeated names wins.
        for (const auto& [k, v] : d.value.items()) {
            if (k == "app")
                d.app = fieldText(v);
            else if (k == "mode")
                d.mode = fieldText(v);
            else if (k == "hotel")
                d.hotel = fieldText(v);
            else if (k == "room")
                d.room = fieldText(v);
            else if (k == "account")
                d.account = fieldText(v);
            else if (k == "versionName")
                d.versionName = fieldText(v);
            else if (k == "versionCode")
                d.versionCode =
                    v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)
                        ? std::optional(v.get<std::int64_t>())
                        : std::nullopt;
            else if (k == "openOnBoot")
                d.openOnBoot = v.is_boolean() && v.get<bool>();
            else if (k == "overlay")
                d.overlay = v.is_boolean() && v.get<bool>();
        }
    }
    return d;
}

std::optional<InfoDoc> qualifiedInfo(long status, std::string body) {
    if (status != 200 || body.find(kInfoMarker) == std::string::npos) return std::nullopt;
    return readInfoDoc(std::move(body));
}

bool infoQualifies(long status, std::string_view body) {
    return qualifiedInfo(status, std::string(body)).has_value();
}

ojson toJSON(const Found& f) {
    ojson j = ojson::object();
    j["ip"] = f.IP;
    j["adb"] = f.ADB;
    if (f.Info) j["info"] = f.Info->value;
    return j;
}

std::optional<InfoDoc> lanInfo(const std::string& host) { return fetchOne(infoURL(host)); }

std::vector<std::optional<InfoDoc>> fetchInfo(const std::vector<std::string>& urls) {
    return fetchInfoWith(urls, fetchOne);
}

std::vector<std::optional<InfoDoc>> fetchInfoWith(const std::vector<std::string>& urls,
                                                  const InfoFetch& fetch) {
    // No exception may leave a task (it would end the process): a host whose request
    // failed in any way is not identified, and that needs no memory.
    auto ask = [&fetch](const std::string& url) noexcept -> std::optional<InfoDoc> {
        try {
            return fetch(url);
        } catch (...) {
            return std::nullopt;
        }
    };
    std::vector<std::optional<InfoDoc>> out(urls.size());
    std::vector<std::jthread> tasks;
    tasks.reserve(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        try {
            tasks.emplace_back([&out, &urls, &ask, i] { out[i] = ask(urls[i]); });
        } catch (...) {
            out[i] = ask(urls[i]);  // no thread to be had: ask this one here
        }
    }
    for (auto& t : tasks) t.join();
    return out;
}

}  // namespace zs::discovery
