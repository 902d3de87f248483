// The computer's private IPv4 networks.
#include <set>

#include "discovery/discovery.hpp"

namespace zs::discovery {
namespace {

// RFC 1918 only: 10/8, 172.16/12, 192.168/16. Link-local, shared (100.64/10) and public
// addresses are not networks we may sweep.
bool isPrivate(const std::uint8_t* a) {
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// ::ffff:a.b.c.d
bool isV4Mapped(const std::array<std::uint8_t, 16>& b) {
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    return b[10] == 0xFF && b[11] == 0xFF;
}

}  // namespace

const std::uint8_t* v4BytesOf(const platform::IfAddr& a) {
    if (!a.v6) return a.bytes.data();
    return isV4Mapped(a.bytes) ? a.bytes.data() + 12 : nullptr;
}

std::string netText(const Net& n) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        if (i) s += '.';
        s += std::to_string(n[i]);
    }
    return s;
}

std::vector<Net> privateNets(const std::vector<platform::NetIf>& ifs) {
    std::vector<Net> out;
    std::set<Net> seen;
    for (const auto& ni : ifs) {
        if (!ni.up || ni.loopback) continue;
        for (const auto& a : ni.addrs) {
            const std::uint8_t* v4 = v4BytesOf(a);
            if (!v4 || !isPrivate(v4)) continue;
            // Only the address's own /24, whatever its prefix: a /16 would be 65,024 hosts.
            Net n{v4[0], v4[1], v4[2], 0};
            if (seen.insert(n).second) out.push_back(n);
        }
    }
    return out;
}

std::vector<Net> localNets() { return privateNets(platform::interfaces()); }

}  // namespace zs::discovery
