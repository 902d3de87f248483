// Typed address ranges, and the computer's own networks as a search would cover them.
#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "discovery/discovery.hpp"

namespace zs::discovery {

namespace {

constexpr std::size_t kEntryShown = 64;

// The blocks a search may dial: private (RFC 1918), shared (RFC 6598) and link-local.
struct Block {
    std::uint32_t base;
    int prefix;
};
constexpr Block kSearchable[] = {
    {0x0A000000, 8}, {0xAC100000, 12}, {0xC0A80000, 16}, {0x64400000, 10}, {0xA9FE0000, 16},
};

constexpr std::uint32_t maskOf(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

// The searchable block holding a, or nullptr.
const Block* blockOf(std::uint32_t a) {
    for (const auto& b : kSearchable)
        if ((a & maskOf(b.prefix)) == b.base) return &b;
    return nullptr;
}

// A decimal number of one to `digits` ASCII digits without a leading zero, at most most.
std::optional<unsigned> readSmall(std::string_view s, std::size_t digits, unsigned most) {
    if (s.empty() || s.size() > digits || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > most) return std::nullopt;
    return v;
}

enum class Why { Malformed, Backwards };

// One entry as the span it names.
std::expected<Span, Why> readEntry(std::string_view e) {
    if (auto slash = e.find('/'); slash != std::string_view::npos) {
        auto base = v4Number(e.substr(0, slash));
        auto prefix = readSmall(e.substr(slash + 1), 2, 32);
        if (!base || !prefix) return std::unexpected(Why::Malformed);
        const std::uint32_t mask = maskOf(int(*prefix));
        Span s{*base & mask, (*base & mask) | ~mask};
        // A block's own network and broadcast addresses are nobody's; a /31 or /32 has none.
        if (*prefix <= 30) {
            ++s.first;
            --s.last;
        }
        return s;
    }
    if (auto dash = e.find('-'); dash != std::string_view::npos) {
        auto first = v4Number(e.substr(0, dash));
        const std::string_view tail = e.substr(dash + 1);
        if (!first) return std::unexpected(Why::Malformed);
        std::optional<std::uint32_t> last;
        if (tail.find('.') == std::string_view::npos) {
            // 10.20.3.10-250: the end within the start's last field.
            if (auto v = readSmall(tail, 3, 255)) last = (*first & 0xFFFFFF00u) | *v;
        } else {
            last = v4Number(tail);
        }
        if (!last) return std::unexpected(Why::Malformed);
        if (*last < *first) return std::unexpected(Why::Backwards);
        return Span{*first, *last};
    }
    auto a = v4Number(e);
    if (!a) return std::unexpected(Why::Malformed);
    return Span{*a, *a};
}

// The entries of the text: split at commas and blanks, with blanks around a dash or a slash
// (and an en dash, U+2013) taken as part of the entry.
std::vector<std::string> entriesOf(std::string_view text) {
    std::string flat;
    flat.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 3) == "\xE2\x80\x93") {
            flat += '-';
            i += 2;
        } else {
            const char c = text[i];
            flat += (c == ',' || c == ';' || c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < flat.size(); ++i) {
        if (flat[i] == ' ') {
            // A blank before a dash or slash, or after one, joins the two sides.
            std::size_t j = i;
            while (j < flat.size() && flat[j] == ' ') ++j;
            const bool beforeJoin = j < flat.size() && (flat[j] == '-' || flat[j] == '/');
            const bool afterJoin = !joined.empty() && (joined.back() == '-' || joined.back() == '/');
            if (!beforeJoin && !afterJoin) joined += ' ';
            i = j - 1;
        } else {
            joined += flat[i];
        }
    }
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < joined.size()) {
        const std::size_t end = std::min(joined.find(' ', at), joined.size());
        if (end > at) out.push_back(joined.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Adds s to the sorted, disjoint spans, merging what overlaps or touches it.
void addSpan(std::vector<Span>& spans, Span s) {
    auto it = std::lower_bound(spans.begin(), spans.end(), s.first,
                               [](const Span& x, std::uint32_t v) { return std::uint64_t{x.last} + 1 < v; });
    auto end = it;
    while (end != spans.end() && end->first <= s.last + std::uint64_t{1}) {
        s.first = std::min(s.first, end->first);
        s.last = std::max(s.last, end->last);
        ++end;
    }
    it = spans.erase(it, end);
    spans.insert(it, s);
}

std::uint64_t sizeOf(const Span& s) { return std::uint64_t{s.last} - s.first + 1; }

}  // namespace

std::string v4Text(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." +
           std::to_string(a >> 8 & 0xFF) + "." + std::to_string(a & 0xFF);
}

std::expected<RangeList, RangeRefusal> parseRanges(std::string_view text) {
    RangeList out;
    const auto entries = entriesOf(text);
    if (entries.empty()) return std::unexpected(RangeRefusal{"malformed", ""});
    for (const auto& e : entries) {
        auto refuse = [&e](const char* reason) {
            return std::unexpected(RangeRefusal{reason, cutUtf8(e, kEntryShown)});
        };
        auto s = readEntry(e);
        if (!s) return refuse(s.error() == Why::Backwards ? "ends before it starts" : "malformed");
        // Both ends in one searchable block: the blocks are whole, so everything between is too.
        const Block* b = blockOf(s->first);
        if (!b || b != blockOf(s->last)) return refuse("not private");
        if (sizeOf(*s) > kSearchMaxAddresses) return refuse("too many");
        addSpan(out.spans, *s);
        std::uint64_t total = 0;
        for (const auto& x : out.spans) total += sizeOf(x);
        if (total > kSearchMaxAddresses) return refuse("too many");
        out.total = total;
    }
    return out;
}

std::vector<OwnNet> ownNets(const std::vector<platform::NetIf>& ifs) {
    std::vector<OwnNet> out;
    std::set<std::pair<std::uint32_t, int>> seen;
    for (const auto& ni : ifs) {
        if (!ni.up || ni.loopback) continue;
        for (const auto& a : ni.addrs) {
            const std::uint8_t* v4 = v4BytesOf(a);
            // ::ffff:0:0/96 holds the IPv4 space.
            const int bits = a.v6 ? a.prefix - 96 : a.prefix;
            // A point-to-point link (/31, /32) has no other host to find.
            if (!v4 || bits > 30) continue;
            const std::uint32_t addr =
                std::uint32_t{v4[0]} << 24 | std::uint32_t{v4[1]} << 16 | std::uint32_t{v4[2]} << 8 | v4[3];
            const Block* b = blockOf(addr);
            if (!b) continue;
            // Never wider than its block, nor than one search may cover.
            const int prefix = std::max({bits, b->prefix, 16});
            const std::uint32_t base = addr & maskOf(prefix);
            if (!seen.insert({base, prefix}).second) continue;
            const std::string cidr = v4Text(base) + "/" + std::to_string(prefix);
            auto list = parseRanges(cidr);
            out.push_back(OwnNet{cidr, list ? list->total : 0, v4Text(addr)});
        }
    }
    return out;
}

}  // namespace zs::discovery
