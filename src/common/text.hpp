#pragma once
// Small text helpers shared by the subsystems. Letter case is folded for ASCII only:
// header names, JSON keys and hex digits are ASCII, and no locale may change that.
#include <cstddef>
#include <string>
#include <string_view>

namespace zs {

// "host:port", with an IPv6 host in brackets ("[fd00::1]:5555").
inline std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    out.reserve(host.size() + port.size() + 3);
    if (host.find(':') != std::string_view::npos) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    out += ':';
    out += port;
    return out;
}

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal without regard to ASCII letter case.
inline bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// s begins with prefix, without regard to ASCII letter case.
inline bool startsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// s without leading and trailing space, tab, line feed, vertical tab, form feed and carriage return.
inline std::string trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Length of the well-formed UTF-8 character at s[i] (1 to 4), or 0 when the bytes there
// are not one; then *bad receives how many bytes the ill-formed part spans (the longest
// start of a character found there, at least one byte), which is what a UTF-8 decoder
// replaces by one U+FFFD. Overlong forms, UTF-16 surrogates and values beyond U+10FFFF
// are ill-formed. i must be below s.size().
inline std::size_t utf8Len(std::string_view s, std::size_t i, std::size_t* bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c == 0xE0)
        need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC)
        need = 2;
    else if (c == 0xED)
        need = 2, hi = 0x9F;  // no UTF-16 surrogates
    else if (c == 0xEE || c == 0xEF)
        need = 2;
    else if (c == 0xF0)
        need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
        need = 3;
    else if (c == 0xF4)
        need = 3, hi = 0x8F;  // nothing above U+10FFFF
    else {
        *bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size() || b(i + k) < lo || b(i + k) > hi) {
            *bad = k;
            return 0;
        }
        lo = 0x80, hi = 0xBF;
    }
    return need + 1;
}

// At most max bytes of s as valid UTF-8: each ill-formed part of s is replaced by one
// U+FFFD (as the page's JSON writer would show it), and the text is cut after the last
// whole character that fits. Every character of s before the cut is kept, whatever
// follows it; valid text of at most max bytes comes back unchanged.
inline std::string cutUtf8(std::string_view s, std::size_t max) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size() < max ? s.size() : max);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        const std::size_t n = utf8Len(s, i, &bad);
        const std::string_view piece = n ? s.substr(i, n) : kReplacement;
        if (piece.size() > max - out.size()) break;
        out += piece;
        i += n ? n : bad;
    }
    return out;
}

}  // namespace zs
