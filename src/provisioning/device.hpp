#pragma once
// What one TV tells about itself over ADB: maker, model, name, API level, and the
// installed Zandolin TV app with its version and overlay permission.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace zs::adb {
class Conn;
}

namespace zs::provisioning {

// The app's Android package id; every shell command that names the app uses it.
inline constexpr const char* kAppPackage = "app.zandolin";

// The longest model, maker, name or version name kept from a TV: real ones are a few
// dozen bytes, and the record goes out with every poll of the jobs.
inline constexpr std::size_t kMaxTVFieldBytes = 256;

// Created whole by one readInfo call and never changed once attached to a job, so a
// copy of a job can be encoded after the registry lock is released.
struct TV {
    std::string IP;
    std::string Model;
    std::string Maker;
    std::string Name;
    std::int64_t SDK = 0;
    bool Installed = false;
    std::int64_t VersionCode = 0;
    std::string VersionName;
    bool Overlay = false;
    std::string Error;          // nothing sets it; kept for the record's shape
    bool Unauthorized = false;  // nothing sets it; kept for the record's shape
    std::string Serial;         // ro.serialno: tells the TV apart when its address changes
};
using TVPtr = std::shared_ptr<const TV>;

// The record's JSON form, keys in field order, empty optional fields left out ("serial",
// added later, comes last).
nlohmann::ordered_json tvJSON(const TV& tv);

// Runs one shell command and returns whatever output arrived (errors are ignored).
using ShellFn = std::function<std::string(const std::string& command)>;
// Runs a group of shell commands side by side and returns each one's output, in order.
using ShellGroupFn = std::function<std::vector<std::string>(const std::vector<std::string>& commands)>;

// Reads the TV through shell: six commands side by side, then a seventh when the app is
// installed on API 29+ (two round trips at most). Never fails: what could not be read
// stays empty, false or 0. Texts are made valid UTF-8 and cut to kMaxTVFieldBytes after a
// whole character (cutUtf8).
TV readInfoInGroups(const ShellGroupFn& shell, const std::string& ip);
// The same with the commands one after the other.
TV readInfoWith(const ShellFn& shell, const std::string& ip);
TV readInfo(adb::Conn& conn, const std::string& ip);
// The outputs of the commands run side by side on conn (errors are ignored).
std::vector<std::string> shellOutputs(adb::Conn& conn, const std::vector<std::string>& commands);

// The read-out in its two steps, for a caller that runs its commands beside others.
// The six commands of every read-out, in the record's order.
std::vector<std::string> readCommands();
// The record from their outputs, in that order (missing ones count as empty); Overlay is
// decided by overlayQuery.
TV readFrom(const std::vector<std::string>& outputs, const std::string& ip);
// The command that decides Overlay when the app is installed on API 29 or later; otherwise
// nothing, and Overlay is decided already (true for an installed app below 29).
std::optional<std::string> overlayQuery(TV& tv);
// Overlay from that command's output.
void takeOverlay(TV& tv, const std::string& output);

// Pure helpers, exposed for tests.
// An optional sign and decimal digits only, within 64 bits; anything else gives 0.
std::int64_t parseSDK(std::string_view s);
// The first "versionCode=<digits>" and "versionName=<non-space>" of a package dump.
struct VersionFacts {
    bool installed = false;
    std::int64_t code = 0;
    std::string name;
};
VersionFacts parseVersions(std::string_view dump);

}  // namespace zs::provisioning
