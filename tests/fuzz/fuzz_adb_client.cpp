// The computer's side of a whole session against a TV whose every byte is the fuzzer's:
// the CNXN/AUTH handshake, the device read-out over shell streams, then a streamed
// install. Whatever the TV sends, each step ends (the bytes run out at the latest),
// collects no more than its cap, and the session's state stays in its bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_stream.hpp"
#include "provisioning/device.hpp"

using namespace zs::adb;

namespace {

const Key& theKey() {
    // Made once: a fresh RSA key per input would be nearly all of the run's time.
    static const KeyPtr key = *generateKey(2048);
    return *key;
}

const std::vector<std::uint8_t>& package() {
    static const std::vector<std::uint8_t> apk = [] {
        std::vector<std::uint8_t> v(10000);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7);
        return v;
    }();
    return apk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Key& key = theKey();
    int prompts = 0;
    auto session = handshake(
        framedTransport(std::make_unique<fuzz::ReplayStream>(std::span(data, size))), key, [&] { ++prompts; },
        std::chrono::seconds(90), std::chrono::seconds(10));
    if (!session) return 0;
    Conn* conn = session->get();
    if (prompts > 1) __builtin_trap();  // the user is asked once at most
    // Install chunks are never below 4096 bytes, whatever payload the TV announced.
    if (conn->maxPay() < 4096 || conn->maxPay() > 1024 * 1024) __builtin_trap();
    if (!conn->banner().empty() && conn->banner().back() == '\0') __builtin_trap();
    if (conn->nextId() != 1) __builtin_trap();  // a fresh session's first stream is 1

    const auto tv = zs::provisioning::readInfo(*conn, "192.168.1.20");
    for (const auto* s : {&tv.Model, &tv.Maker, &tv.Name, &tv.VersionName})
        if (s->size() > zs::provisioning::kMaxTVFieldBytes) __builtin_trap();
    (void)zs::provisioning::tvJSON(tv).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    double last = 0;
    auto out = conn->Install(package(), [&](double f) {
        if (f <= last || f > 1.0) __builtin_trap();  // progress only grows, up to the whole
        last = f;
    });
    if (out.output.size() > kShellOutputMax) __builtin_trap();
    return 0;
}
