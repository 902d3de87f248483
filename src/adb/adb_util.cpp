// Small pure helpers shared by the ADB client and its callers.
#include "adb/adb.hpp"
#include "platform/platform.hpp"

namespace zs::adb {

std::string adbPort() {
    auto v = platform::getEnv("ZANDOLIN_SETUP_ADB_PORT");
    if (v && !v->empty()) return *v;
    return "5555";
}

std::string joinHostPort(std::string_view host, std::string_view port) {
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

std::uint32_t checksum(std::span<const std::uint8_t> payload) {
    std::uint32_t sum = 0;
    for (std::uint8_t b : payload) sum += b;
    return sum;
}

}  // namespace zs::adb
