/*
 * Reads a TV's facts through shell commands, turns the printed text into a TV record, and writes
 * that record as JSON. A read takes two steps: a fixed group of commands fills most of the record,
 * then the overlay permission is asked for only if the installed app and the SDK level call for
 * it. The steps are also separate functions, so a caller can send each one's commands beside
 * others of its own. Output that is missing or can't be parsed leaves a field empty, zero or
 * false.
 */
#include "provisioning/device.hpp"

#include <charconv>
#include <optional>

#include "adb/adb.hpp"
#include "common/number.hpp"

namespace zs::provisioning {
namespace {

// The version-name pattern stops at space, tab, line feed, form feed and carriage return.
bool isNameStop(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits only, as a 64-bit value; out of range gives 0.
std::int64_t decimal(std::string_view digits) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
    return v;
}

// The leftmost match of key followed by at least one character that `take` accepts;
// the matched run is returned. A plain scan instead of a regex engine: the text comes
// from the TV, and a backtracking engine on a long run of digits can exhaust the stack.
template <class Pred>
std::optional<std::string_view> firstRun(std::string_view text, std::string_view key, Pred take) {
    // A key with nothing acceptable after it is passed over and the search goes on: in
    // "versionCode= versionCode=42" the hit at 0 has an empty run, the hit at 13 gives "42".
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        size_t b = at + key.size(), e = b;
        while (e < text.size() && take(text[e])) ++e;
        // The result is a view into text, so it is valid only as long as the caller's buffer.
        if (e > b) return text.substr(b, e - b);
    }
    return std::nullopt;
}

}  // namespace

std::int64_t parseSDK(std::string_view s) { return parseInt64(s).value_or(0); }

VersionFacts parseVersions(std::string_view dump) {
    VersionFacts f;
    auto code = firstRun(dump, "versionCode=", isDigit);
    // The version code alone decides whether the app counts as installed; a version name without
    // one is ignored.
    if (!code) return f;
    f.installed = true;
    f.code = decimal(*code);
    if (auto name = firstRun(dump, "versionName=", [](char c) { return !isNameStop(c); })) f.name = *name;
    return f;
}

// Empty texts and zero numbers are left out, while "installed" and "overlay" are written even when
// false.
nlohmann::ordered_json tvJSON(const TV& tv) {
    nlohmann::ordered_json j;
    j["ip"] = tv.IP;
    if (!tv.Model.empty()) j["model"] = tv.Model;
    if (!tv.Maker.empty()) j["maker"] = tv.Maker;
    if (!tv.Name.empty()) j["name"] = tv.Name;
    if (tv.SDK != 0) j["sdk"] = tv.SDK;
    j["installed"] = tv.Installed;
    if (tv.VersionCode != 0) j["versionCode"] = tv.VersionCode;
    if (!tv.VersionName.empty()) j["versionName"] = tv.VersionName;
    j["overlay"] = tv.Overlay;
    if (!tv.Error.empty()) j["error"] = tv.Error;
    if (tv.Unauthorized) j["unauthorized"] = true;
    if (!tv.Serial.empty()) j["serial"] = tv.Serial;
    return j;
}

std::vector<std::string> readCommands() {
    const std::string pkg = kAppPackage;
    // The order is a contract with readFrom, which picks each output by its index here.
    return {"getprop ro.product.model",
            "getprop ro.product.manufacturer",
            "settings get global device_name",
            "getprop ro.build.version.sdk",
            "getprop ro.serialno",
            "dumpsys package " + pkg + " | grep -E 'versionCode=|versionName='"};
}

TV readFrom(const std::vector<std::string>& outputs, const std::string& ip) {
    auto out = [&](std::size_t i) { return i < outputs.size() ? trimSpace(outputs[i]) : std::string(); };
    auto field = [](const std::string& text) { return cutUtf8(text, kMaxTVFieldBytes); };
    TV tv;
    tv.IP = ip;
    tv.Model = field(out(0));
    tv.Maker = field(out(1));
    std::string name = out(2);
    // "settings get" prints the word null for a setting that has no value.
    if (name != "null") tv.Name = field(name);
    tv.SDK = parseSDK(out(3));
    tv.Serial = field(out(4));
    VersionFacts v = parseVersions(out(5));
    if (v.installed) {
        tv.Installed = true;
        tv.VersionCode = v.code;
        tv.VersionName = field(v.name);
    }
    return tv;
}

std::optional<std::string> overlayQuery(TV& tv) {
    if (!tv.Installed) return std::nullopt;
    // Before API 29 the permission is granted with the install; there is nothing to ask.
    if (tv.SDK < 29) {
        // An SDK of 0, from output that was no number, takes this path too.
        tv.Overlay = true;
        return std::nullopt;
    }
    return "appops get " + std::string(kAppPackage) + " SYSTEM_ALERT_WINDOW";
}

void takeOverlay(TV& tv, const std::string& output) {
    // Output without "allow", empty output included, counts as not granted.
    tv.Overlay = trimSpace(output).find("allow") != std::string::npos;
}

// The overlay query can't join the first group, because it depends on the Installed and SDK values
// read there.
TV readInfoInGroups(const ShellGroupFn& shell, const std::string& ip) {
    TV tv = readFrom(shell(readCommands()), ip);
    if (auto query = overlayQuery(tv)) {
        const auto out = shell({*query});
        takeOverlay(tv, out.empty() ? std::string() : out.front());
    }
    return tv;
}

// Runs each group one command at a time, keeping outputs in command order.
TV readInfoWith(const ShellFn& shell, const std::string& ip) {
    return readInfoInGroups(
        [&shell](const std::vector<std::string>& commands) {
            std::vector<std::string> outputs;
            for (const auto& c : commands) outputs.push_back(shell(c));
            return outputs;
        },
        ip);
}

std::vector<std::string> shellOutputs(adb::Conn& conn, const std::vector<std::string>& commands) {
    std::vector<std::string> outputs;
    for (auto& o : conn.ShellAll(commands)) outputs.push_back(std::move(o.output));
    return outputs;
}

TV readInfo(adb::Conn& conn, const std::string& ip) {
    return readInfoInGroups([&conn](const std::vector<std::string>& c) { return shellOutputs(conn, c); }, ip);
}

}  // namespace zs::provisioning
