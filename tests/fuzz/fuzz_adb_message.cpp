// The ADB message reader over whatever bytes a TV sends: every message it hands out
// carries exactly its declared payload, and once a read fails inside a message no
// further message is made up from the rest.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_stream.hpp"

using namespace zs::adb;

namespace {

std::uint32_t le(const std::uint8_t* p) {
    return p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto conn = framedTransport(std::make_unique<fuzz::ReplayStream>(std::span(data, size)));
    std::size_t at = 0;  // where the next header starts in the input
    for (;;) {
        auto m = conn->recv(std::chrono::seconds(10));
        if (!m) {
            // A failure after part of a message leaves the connection out of step for good.
            const bool inside = at < size;
            auto again = conn->recv(std::chrono::seconds(10));
            if (again) __builtin_trap();
            if (inside && again.error().kind != zs::ErrorKind::Io) __builtin_trap();
            break;
        }
        // The message is exactly the next header and its declared payload.
        if (at + 24 > size) __builtin_trap();
        const std::uint8_t* h = data + at;
        const std::uint32_t len = le(h + 12);
        if (m->cmd != le(h) || m->arg0 != le(h + 4) || m->arg1 != le(h + 8)) __builtin_trap();
        if (m->data.size() != len || at + 24 + len > size) __builtin_trap();
        if (len && std::memcmp(m->data.data(), h + 24, len) != 0) __builtin_trap();
        at += 24 + len;
    }
    return 0;
}
