#pragma once
// Decimal numbers in text: the one place that reads a port or a signed count.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zs {

// An optional sign and ASCII decimal digits only, within 64 bits; nullopt for anything
// else (blanks, "0x", an empty text, overflow).
inline std::optional<std::int64_t> parseInt64(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    // Negative values reach one further than positive ones.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (!neg && v > kMax) return std::nullopt;
    if (neg && v > kMax + 1) return std::nullopt;
    if (neg) return v == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
    return static_cast<std::int64_t>(v);
}

// A TCP port: ASCII decimal digits only (no sign, no name), 1 to 65535.
inline std::optional<std::uint16_t> parsePort(std::string_view s) {
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    auto v = parseInt64(s);
    if (!v || *v < 1 || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

}  // namespace zs
