#pragma once
// What one TV tells about itself over ADB: maker, model, name, API level, and the
// installed Zandolin TV app with its version and overlay permission.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

// Reads the TV through shell: six commands, seven when the app is installed on API 29+.
// Never fails: what could not be read stays empty, false or 0. Texts are made valid
// UTF-8 and cut to kMaxTVFieldBytes after a whole character (cutUtf8).
TV readInfoWith(const ShellFn& shell, const std::string& ip);
TV readInfo(adb::Conn& conn, const std::string& ip);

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
