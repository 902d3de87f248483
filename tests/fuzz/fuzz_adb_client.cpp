// The computer's side of a whole session against a TV whose every byte is the fuzzer's:
// the CNXN/AUTH handshake, the device read-out over shell streams side by side, a
// streamed install, then the steps after it side by side. Whatever the TV sends, each
// step ends (the bytes run out at the latest), collects no more than its cap, each
// command's output comes only from its own stream, and the session's state stays in its
// bounds.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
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

// How many WRTE payload bytes the TV's bytes address to each local id: read as the
// transport reads them, one whole message after the other, until they run out.
std::map<std::uint32_t, std::size_t> writtenTo(const std::uint8_t* data, std::size_t size) {
    std::map<std::uint32_t, std::size_t> bytes;
    auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
               static_cast<std::uint32_t>(data[at + 2]) << 16 |
               static_cast<std::uint32_t>(data[at + 3]) << 24;
    };
    for (std::size_t at = 0; size - at >= 24;) {
        const std::uint32_t len = word(at + 12);
        if (len > kMaxPayloadAccepted || len > size - at - 24) break;
        if (word(at) == kWRTE) bytes[word(at + 8)] += len;
        at += 24 + len;
    }
    return bytes;
}

// Runs one group side by side and holds it to its rules: one result per command, each
// within its cap and made only of what the TV wrote to that command's stream, and the
// session's ids moved on by no more than the group's streams.
std::vector<std::string> group(Conn& conn, const std::vector<std::string>& commands,
                               const std::map<std::uint32_t, std::size_t>& written) {
    const std::uint32_t first = conn.nextId();
    auto results = conn.ShellAll(commands);
    if (results.size() != commands.size()) __builtin_trap();
    if (conn.nextId() - first > commands.size()) __builtin_trap();
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].output.size() > kShellOutputMax) __builtin_trap();
        // Streams take their ids in the order of the commands; one that was never opened
        // collected nothing.
        const std::uint32_t id = first + static_cast<std::uint32_t>(i);
        const auto w = written.find(id);
        if (results[i].output.size() > (w == written.end() ? 0 : w->second)) __builtin_trap();
        outputs.push_back(std::move(results[i].output));
    }
    return outputs;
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

    const auto written = writtenTo(data, size);
    const auto tv = zs::provisioning::readInfoInGroups(
        [&](const std::vector<std::string>& commands) { return group(*conn, commands, written); },
        "192.168.1.20");
    for (const auto* s : {&tv.Model, &tv.Maker, &tv.Name, &tv.VersionName})
        if (s->size() > zs::provisioning::kMaxTVFieldBytes) __builtin_trap();
    (void)zs::provisioning::tvJSON(tv).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    double last = 0;
    auto out = conn->Install(package(), [&](double f) {
        if (f <= last || f > 1.0) __builtin_trap();  // progress only grows, up to the whole
        last = f;
    });
    if (out.output.size() > kShellOutputMax) __builtin_trap();

    // The steps after an install: a full group (more than fit at once), then a short one.
    std::vector<std::string> after = {"appops set app.zandolin SYSTEM_ALERT_WINDOW allow"};
    for (auto& c : zs::provisioning::readCommands()) after.push_back(std::move(c));
    after.push_back(
        "cmd package resolve-activity --brief -c android.intent.category.LEANBACK_LAUNCHER app.zandolin");
    after.push_back("getprop ro.serialno");
    if (after.size() <= kMaxStreamsAtOnce) __builtin_trap();
    group(*conn, after, written);
    group(*conn, {"appops write-settings", "am start -n app.zandolin/.TvActivity"}, written);
    return 0;
}
