// Runs the site log's store under Wine and prints what it sees, one fact per line, for
// tests/windows/wine_checks.sh:
//   sqlite <version> | open <ok|FAIL: why> | reopen <ok|FAIL: why> | damaged <ok|FAIL: why>
// Each check works in a folder of its own under the temporary folder, with a name outside
// the ANSI code page, as a user folder may have.
#include <sqlite3.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.hpp"
#include "sitelog/sitelog.hpp"

namespace fs = std::filesystem;
namespace sl = zs::sitelog;

static fs::path u8path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

static std::string folder(const char* what) {
    return zs::platform::tempDir() + "\\zs-sitelog-\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1-" + what + "-" +
           std::to_string(GetCurrentProcessId()) + "\\Zandolin Setup";
}

static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A log made in a new folder keeps its rows across a close, and a run left running comes
// back interrupted.
static std::string openAndReopen(std::string* reopen) {
    const std::string dir = folder("open");
    sl::TvId tv = 0;
    {
        sl::Store log(dir);
        if (!log.health().kept) return "FAIL: not kept: " + log.health().reason;
        auto site = log.site({"Grand H\xC3\xB4tel", sl::Naming::Hotel}, 1000);
        if (!site) return "FAIL: site: " + site.error().text;
        sl::Facts f;
        f.serial = "SER-1";
        f.room = "101";
        auto t = log.sawTv(*site, "10.0.0.1", f, 1000);
        if (!t) return "FAIL: sawTv: " + t.error().text;
        tv = *t;
        auto r = log.beginRun(tv, sl::RunKind::Activate, 1001, "2.3.0");
        if (!r) return "FAIL: beginRun: " + r.error().text;
        if (auto e = log.reached(*r, "install")) return "FAIL: reached: " + e->text;
        if (!fs::exists(u8path(dir) / sl::kFileName)) return "FAIL: no file " + dir;
    }
    sl::Store log(dir);
    auto sites = log.sites();
    if (!sites || sites->size() != 1 || (*sites)[0].name != "Grand H\xC3\xB4tel") {
        *reopen = "FAIL: the site did not come back";
    } else if (auto tvs = log.tvs((*sites)[0].id); !tvs || tvs->size() != 1) {
        *reopen = "FAIL: the TV did not come back";
    } else if ((*tvs)[0].id != tv || (*tvs)[0].room != "101" || (*tvs)[0].state != sl::TvState::Interrupted ||
               (*tvs)[0].lastRun->steps != std::vector<std::string>{"install"}) {
        *reopen = "FAIL: the TV came back changed";
    } else {
        *reopen = "ok";
    }
    return "ok";
}

// A file that is no database is moved aside; the key beside it stays as it was.
static std::string damaged() {
    const std::string dir = folder("damaged");
    zs::platform::makeDirs(dir);
    const fs::path key = u8path(dir) / "adbkey", file = u8path(dir) / sl::kFileName;
    const std::string keyText = "-----BEGIN RSA PRIVATE KEY-----\nkey\n-----END RSA PRIVATE KEY-----\n";
    if (!zs::platform::writeFileAtomicPrivate(dir + "\\adbkey", keyText)) return "FAIL: writing the key";
    std::ofstream(file, std::ios::binary) << std::string(5000, 'x');
    sl::Store log(dir);
    auto moved = log.takeMovedAside();
    if (!moved) return "FAIL: not moved aside";
    if (slurp(u8path(dir) / u8path(moved->movedTo)) != std::string(5000, 'x'))
        return "FAIL: moved file differs";
    if (log.takeMovedAside()) return "FAIL: reported twice";
    if (!log.health().kept) return "FAIL: the new log is not kept";
    if (slurp(key) != keyText) return "FAIL: the key changed";
    auto site = log.site({"Grand Hotel", sl::Naming::Hotel}, 1);
    if (!site || !log.sawTv(*site, "10.0.0.2", {}, 1)) return "FAIL: the new log takes no changes";
    return "ok";
}

int main() {
    std::printf("sqlite %s\n", sqlite3_libversion());
    std::string reopen = "not reached";
    std::printf("open %s\n", openAndReopen(&reopen).c_str());
    std::printf("reopen %s\n", reopen.c_str());
    std::printf("damaged %s\n", damaged().c_str());
    return 0;
}
