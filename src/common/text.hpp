#pragma once
// Small ASCII text helpers shared by the subsystems. Letter case is folded for ASCII
// only: header names, JSON keys and hex digits are ASCII, and no locale may change that.
#include <string>
#include <string_view>

namespace zs {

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

// At most max bytes of s, cut back to the start of a UTF-8 sequence so that a character
// is never split (a text that was valid UTF-8 stays valid). Shorter texts are unchanged.
inline std::string cutUtf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return std::string(s);
    std::size_t end = max;
    // Step back over continuation bytes (10xxxxxx) to the lead byte of the cut sequence.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return std::string(s.substr(0, end));
}

}  // namespace zs
