// Device read-out: the commands sent, and how their outputs become a TV record.
#include <gtest/gtest.h>

#include <map>

#include "provisioning/activate.hpp"
#include "provisioning/device.hpp"
#include "service/reply.hpp"

using namespace zs::provisioning;

namespace {

const std::string kModel = "getprop ro.product.model";
const std::string kMaker = "getprop ro.product.manufacturer";
const std::string kName = "settings get global device_name";
const std::string kSDK = "getprop ro.build.version.sdk";
const std::string kSerial = "getprop ro.serialno";
const std::string kDump = "dumpsys package app.zandolin | grep -E 'versionCode=|versionName='";
const std::string kAppops = "appops get app.zandolin SYSTEM_ALERT_WINDOW";

// A TV that answers from a table and records what it was asked.
struct FakeShell {
    std::map<std::string, std::string> out;
    std::vector<std::string> asked;
    ShellFn fn() {
        return [this](const std::string& cmd) {
            asked.push_back(cmd);
            auto it = out.find(cmd);
            return it == out.end() ? std::string() : it->second;
        };
    }
};

}  // namespace

TEST(ProvDevice, ReadsEveryFieldWithTheCommandsInOrder) {
    FakeShell tv;
    tv.out = {{kModel, "AFTMM\r\n"},
              {kMaker, "  Amazon\n"},
              {kName, "Room 12\n"},
              {kSDK, "30\n"},
              {kSerial, "G070VM1234567\r\n"},
              {kDump, "    versionCode=690 minSdk=22 targetSdk=30\n    versionName=0.6.90\n"},
              {kAppops, "SYSTEM_ALERT_WINDOW: allow; time=+1d2h\n"}};
    TV r = readInfoWith(tv.fn(), "192.168.1.20");
    EXPECT_EQ(tv.asked, (std::vector<std::string>{kModel, kMaker, kName, kSDK, kSerial, kDump, kAppops}));
    EXPECT_EQ(
        zs::service::encodeJSON(tvJSON(r)),
        "{\"ip\":\"192.168.1.20\",\"model\":\"AFTMM\",\"maker\":\"Amazon\",\"name\":\"Room 12\",\"sdk\":30,"
        "\"installed\":true,\"versionCode\":690,\"versionName\":\"0.6.90\",\"overlay\":true,\"serial\":"
        "\"G070VM1234567\"}\n");
}

TEST(ProvDevice, SilentTVGivesTheBareRecordAndFiveCommands) {
    FakeShell tv;
    TV r = readInfoWith(tv.fn(), "10.1.2.3");
    EXPECT_EQ(tv.asked.size(), 6u);
    EXPECT_EQ(zs::service::encodeJSON(tvJSON(r)),
              "{\"ip\":\"10.1.2.3\",\"installed\":false,\"overlay\":false}\n");
}

TEST(ProvDevice, NameRule) {
    struct Case {
        std::string out, want;
    } cases[] = {{"null\n", ""},   {"Null", "Null"},         {"", ""},
                 {"  null  ", ""}, {"nullable", "nullable"}, {"Lobby TV", "Lobby TV"}};
    for (auto& c : cases) {
        FakeShell tv;
        tv.out[kName] = c.out;
        EXPECT_EQ(readInfoWith(tv.fn(), "10.0.0.1").Name, c.want) << c.out;
    }
}

TEST(ProvDevice, SDKIsASignedDecimalOrZero) {
    struct Case {
        std::string in;
        std::int64_t want;
    } cases[] = {{"28", 28},
                 {"+28", 28},
                 {"-3", -3},
                 {"", 0},
                 {"abc", 0},
                 {"2 8", 0},
                 {"28a", 0},
                 {"+", 0},
                 {"-", 0},
                 {"0x1c", 0},
                 {"0028", 28},
                 {"++1", 0},
                 {"9223372036854775807", INT64_MAX},
                 {"9223372036854775808", 0},
                 {"-9223372036854775808", INT64_MIN},
                 {"99999999999999999999999", 0}};
    for (auto& c : cases) EXPECT_EQ(parseSDK(c.in), c.want) << '"' << c.in << '"';
    FakeShell tv;
    tv.out[kSDK] = " \t+28\r\n";
    EXPECT_EQ(readInfoWith(tv.fn(), "10.0.0.1").SDK, 28) << "output is trimmed first";
}

TEST(ProvDevice, VersionPatterns) {
    struct Case {
        std::string dump;
        bool installed;
        std::int64_t code;
        std::string name;
    } cases[] = {
        {"versionCode=690 minSdk=21\nversionName=0.6.90", true, 690, "0.6.90"},
        {"versionCode=5", true, 5, ""},                                                // no name line
        {"versionCode=5\nversionCode=9\nversionName=a\nversionName=b", true, 5, "a"},  // first of each
        {"versionName=1.0", false, 0, ""},               // a name alone is not an install
        {"versionCode=\nversionCode=12", true, 12, ""},  // needs at least one digit
        {"versionCode=x versionCode=3", true, 3, ""},
        {"versionName=\tversionCode=4 versionName=ok", true, 4, "ok"},  // empty name is no match
        {"versionCode=7 versionName=1.2\x0b"
         "b",
         true, 7,
         "1.2\x0b"
         "b"},                                              // vertical tab is not a stop
        {"versionCode=99999999999999999999", true, 0, ""},  // beyond 64 bits
        {"", false, 0, ""},
    };
    for (auto& c : cases) {
        VersionFacts f = parseVersions(c.dump);
        EXPECT_EQ(f.installed, c.installed) << c.dump;
        EXPECT_EQ(f.code, c.code) << c.dump;
        EXPECT_EQ(f.name, c.name) << c.dump;
    }
    // A TV may send anything: a very long run of digits must neither crash nor hang.
    VersionFacts big = parseVersions("versionCode=" + std::string(2'000'000, '7') +
                                     " versionName=" + std::string(2'000'000, 'n'));
    EXPECT_TRUE(big.installed);
    EXPECT_EQ(big.name.size(), 2'000'000u);
}

TEST(ProvDevice, OverlayRuleByAPILevel) {
    struct Case {
        std::string sdk, dump, appops;
        bool overlay;
        bool asked;  // whether "appops get" was sent
    } cases[] = {
        {"28", "versionCode=1", "SYSTEM_ALERT_WINDOW: deny", true, false},
        {"29", "versionCode=1", "SYSTEM_ALERT_WINDOW: allow", true, true},
        {"29", "versionCode=1", "SYSTEM_ALERT_WINDOW: default", false, true},
        {"29", "versionCode=1", "", false, true},
        {"34", "versionCode=1", "Allow", false, true},  // case-sensitive
        {"", "versionCode=1", "", true, false},         // level not read counts as old
        {"-1", "versionCode=1", "", true, false},
        {"30", "versionName=1", "allow", false, false},  // not installed: no query, no overlay
    };
    for (auto& c : cases) {
        FakeShell tv;
        tv.out = {{kSDK, c.sdk}, {kDump, c.dump}, {kAppops, c.appops}};
        TV r = readInfoWith(tv.fn(), "10.0.0.1");
        EXPECT_EQ(r.Overlay, c.overlay) << c.sdk << " " << c.appops;
        EXPECT_EQ(tv.asked.size(), c.asked ? 7u : 6u) << c.sdk << " " << c.appops;
        EXPECT_EQ(std::find(tv.asked.begin(), tv.asked.end(), kAppops) != tv.asked.end(), c.asked);
    }
}

TEST(ProvDevice, RecordJSONNeverWritesErrorOrUnauthorized) {
    TV tv;
    tv.IP = "10.0.0.1";
    std::string s = zs::service::encodeJSON(tvJSON(tv));
    EXPECT_EQ(s.find("error"), std::string::npos);
    EXPECT_EQ(s.find("unauthorized"), std::string::npos);
}

TEST(ProvDevice, OnlyPlainComponentsAreStarted) {
    struct Case {
        std::string line;
        bool ok;
    } cases[] = {
        {"app.zandolin/.MainActivity", true},
        {"app.zandolin/app.zandolin.tv.Launcher$Tv_1", true},
        {"app.zandolin/", false},
        {"app.zandolin/.Main; reboot", false},
        {"app.zandolin/.Main&&reboot", false},
        {"app.zandolin/.Main`id`", false},
        {"app.zandolin/$(id)", false},
        {"app.zandolin/.Main\nreboot", false},
        {"app.zandolin/.Main activity", false},
        {"app.zandolin/.Mäin", false},
        {"com.other/.Main", false},
        {"app.zandolinx/.Main", false},
        {"No activity found", false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(plainComponent(c.line), c.ok) << c.line;
}

TEST(ProvDevice, TextsFromTheTVAreCutAtACharacterBoundary) {
    // A TV can answer with any amount of text; the record goes out with every poll.
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string euros;
    for (int i = 0; i < 200; ++i) euros += euro;  // 600 bytes; 256 falls inside a character
    FakeShell tv;
    tv.out = {{kModel, std::string(64 << 10, 'M')},
              {kMaker, euros},
              {kName, "Room " + std::string(1000, 'n')},
              {kSDK, "28"},
              {kDump, "versionCode=7\nversionName=" + std::string(5000, 'v') + "\n"}};
    TV r = readInfoWith(tv.fn(), "10.0.0.9");
    EXPECT_EQ(r.Model, std::string(kMaxTVFieldBytes, 'M'));
    EXPECT_EQ(r.Maker, euros.substr(0, kMaxTVFieldBytes / 3 * 3)) << "no character is split";
    EXPECT_EQ(r.Name, ("Room " + std::string(1000, 'n')).substr(0, kMaxTVFieldBytes));
    EXPECT_EQ(r.VersionName, std::string(kMaxTVFieldBytes, 'v'));
    EXPECT_EQ(r.VersionCode, 7);
    // Short texts are untouched.
    FakeShell plain;
    plain.out = {{kModel, "AFTMM"}, {kMaker, euro}};
    TV p = readInfoWith(plain.fn(), "10.0.0.9");
    EXPECT_EQ(p.Model, "AFTMM");
    EXPECT_EQ(p.Maker, euro);
}

TEST(ProvDevice, IllFormedTextsFromTheTVKeepWhatCameBeforeThem) {
    // The input fuzz_device_readout trapped on: a model of 292 continuation bytes was cut
    // to nothing. Now every byte of it shows as U+FFFD, as far as the cap allows, and a
    // maker's letters before stray bytes are all kept.
    std::string continuation;
    for (int i = 0; i < 292; ++i) continuation += static_cast<char>(0x80 + i % 64);
    const std::string fffd = "\xEF\xBF\xBD";
    FakeShell tv;
    tv.out = {{kModel, continuation}, {kMaker, std::string(10, 'A') + std::string(300, '\xAB')}};
    TV r = readInfoWith(tv.fn(), "10.0.0.9");
    std::string want85, want82;
    for (int i = 0; i < 85; ++i) want85 += fffd;
    for (int i = 0; i < 82; ++i) want82 += fffd;
    EXPECT_EQ(r.Model, want85);
    EXPECT_EQ(r.Maker, std::string(10, 'A') + want82);
    EXPECT_LE(r.Maker.size(), kMaxTVFieldBytes);
}

TEST(ProvDevice, ReadsInTwoGroupsAtMost) {
    // The six commands go out side by side; the overlay query, which depends on two of their
    // answers, follows as a group of its own, only when the app is installed on API 29+.
    struct Case {
        std::string sdk, dump;
        std::size_t groups;
        bool overlay;
    };
    const std::vector<Case> cases = {{"30", "versionCode=5", 2, true},
                                     {"28", "versionCode=5", 1, true},
                                     {"30", "", 1, false},
                                     {"", "versionCode=5", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sdk + " / " + c.dump);
        std::vector<std::vector<std::string>> groups;
        const std::map<std::string, std::string> out = {
            {kSDK, c.sdk}, {kDump, c.dump}, {kAppops, "SYSTEM_ALERT_WINDOW: allow\n"}};
        TV r = readInfoInGroups(
            [&](const std::vector<std::string>& cmds) {
                groups.push_back(cmds);
                std::vector<std::string> o;
                for (const auto& cmd : cmds) o.push_back(out.count(cmd) ? out.at(cmd) : "");
                return o;
            },
            "10.0.0.9");
        ASSERT_EQ(groups.size(), c.groups);
        EXPECT_EQ(groups[0], (std::vector<std::string>{kModel, kMaker, kName, kSDK, kSerial, kDump}));
        if (c.groups == 2) {
            EXPECT_EQ(groups[1], std::vector<std::string>{kAppops});
        }
        EXPECT_EQ(r.Overlay, c.overlay);
    }
}
