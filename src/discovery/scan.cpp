// The scan (both sweeps, then identification), address order and the address test.
#include <algorithm>
#include <regex>
#include <set>

#include "discovery/discovery.hpp"

namespace zs::discovery {

namespace {

// Compiled once, before main, and only ever read. With regex_match the whole text must
// match, so nothing may follow the last field, not even a line feed.
const std::regex kIPv4Pattern(R"(^(\d{1,3}\.){3}\d{1,3}$)", std::regex::ECMAScript);

// The four fields of dotted-quad text; nullopt unless there are exactly four fields of
// one to three ASCII digits, each at most 255 and without a leading zero.
std::optional<std::array<int, 4>> parseV4(std::string_view s) {
    std::array<int, 4> out{};
    std::size_t i = 0;
    for (int f = 0; f < 4; ++f) {
        if (f) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
        std::size_t start = i;
        int v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
        std::size_t len = i - start;
        if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        out[f] = v;
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::uint32_t> v4Number(std::string_view s) {
    auto v = parseV4(s);
    if (!v) return std::nullopt;
    std::uint32_t out = 0;
    for (int f : *v) out = out << 8 | static_cast<std::uint32_t>(f);
    return out;
}

bool validIP(std::string_view s) {
    auto v = parseV4(s);
    if (!v || !std::regex_match(s.begin(), s.end(), kIPv4Pattern)) return false;
    // No TV has an address of "this network" (0/8; 0.0.0.0 reaches local services on
    // Linux), the limited broadcast, multicast (224/4) or the reserved block (240/4).
    const int first = (*v)[0];
    return first != 0 && first < 224;
}

bool ipLess(std::string_view a, std::string_view b) {
    auto pa = parseV4(a), pb = parseV4(b);
    // Sweeps only ever produce dotted quads; anything else sorts by its text.
    if (!pa || !pb) return a < b;
    return *pa < *pb;
}

std::vector<Found> scanAll(const Context& ctx, std::string_view adbPort) {
    const std::string port(adbPort);
    std::vector<std::string> hosts = scanPort(ctx, port);
    const std::set<std::string> adbSet(hosts.begin(), hosts.end());

    // The info sweep starts only after the ADB sweep has ended.
    std::set<std::string> seen = adbSet;
    for (auto& h : scanPort(ctx, kInfoPort))
        if (seen.insert(h).second) hosts.push_back(std::move(h));

    if (ctx.cancelled()) return {};

    std::vector<std::string> urls;
    urls.reserve(hosts.size());
    for (const auto& h : hosts) urls.push_back(infoURL(h));
    // Every host is asked at once, each under the request's own limit, not ctx: a scan
    // whose sweeps used up the deadline still identifies what they found.
    auto infos = fetchInfo(urls);

    std::vector<Found> out;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        Found f{hosts[i], adbSet.contains(hosts[i]), std::move(infos[i])};
        if (f.ADB || f.Info) out.push_back(std::move(f));
    }
    std::sort(out.begin(), out.end(), [](const Found& x, const Found& y) { return ipLess(x.IP, y.IP); });
    return out;
}

}  // namespace zs::discovery
