// Runs the Windows platform layer under Wine and prints what it sees, one fact per line,
// for tests/windows/wine_checks.sh to compare against the namespace it set up.
//   os <name> | config <dir> | temp <dir> | host <name> | env-unset <yes|no>
//   env-empty <set-empty|other> | env-utf8 <value> | file <ok|FAIL: why> | fs-utf8 <same|differs>
//   if <name>|<up 0/1>|<loopback 0/1>|<addr>/<prefix>,...
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/platform.hpp"

namespace p = zs::platform;

static std::string addrText(const p::IfAddr& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(a.prefix);
}

static std::string fileCheck() {
    // A folder name outside the ANSI code page, two levels deep, none of it existing yet.
    std::string base = p::tempDir() + "\\zs-probe-\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1-" +
                       std::to_string(GetCurrentProcessId());
    std::string dir = base + "\\Zandolin Setup";
    std::string file = dir + "\\adbkey";
    p::makeDirs(dir);
    if (p::readFile(file)) return "FAIL: file exists before writing";
    std::string first(70000, 'a');  // more than one read buffer
    first[69999] = '\0';            // binary safe
    if (!p::writeFileAtomicPrivate(file, first)) return "FAIL: first write";
    auto got = p::readFile(file);
    if (!got || *got != first) return "FAIL: first read back";
    if (!p::writeFileAtomicPrivate(file, "second")) return "FAIL: replacing write";
    got = p::readFile(file);
    if (!got || *got != "second") return "FAIL: replaced content";
    if (p::readFile(file + ".tmp." + std::to_string(GetCurrentProcessId())))
        return "FAIL: temporary file left behind";
    if (p::writeFileAtomicPrivate(base + "\\missing\\x", "y"))
        return "FAIL: write into missing folder succeeded";
    return "ok";
}

int main() {
    std::printf("os %s\n", p::osName());
    std::printf("config %s\n", p::configDir().c_str());
    std::printf("temp %s\n", p::tempDir().c_str());
    std::printf("host %s\n", p::hostName().c_str());

    SetEnvironmentVariableW(L"ZS_PROBE_UNSET", nullptr);
    std::printf("env-unset %s\n", p::getEnv("ZS_PROBE_UNSET") ? "no" : "yes");
    SetEnvironmentVariableW(L"ZS_PROBE_EMPTY", L"");
    auto e = p::getEnv("ZS_PROBE_EMPTY");
    std::printf("env-empty %s\n", e && e->empty() ? "set-empty" : "other");
    SetEnvironmentVariableW(L"ZS_PROBE_UTF8", L"J\u00fcrgen");
    std::printf("env-utf8 %s\n", p::getEnv("ZS_PROBE_UTF8").value_or("?").c_str());

    std::printf("file %s\n", fileCheck().c_str());

    // Folder names are joined through std::filesystem's UTF-8 forms (a plain narrow string
    // would be read in the ANSI code page); a UTF-8 folder must come back as it went in.
    std::string u8dir = "C:\\users\\J\xC3\xBCrgen \xCE\xA3";
    auto u8 =
        (std::filesystem::path(std::u8string(u8dir.begin(), u8dir.end())) / "Zandolin Setup").u8string();
    std::string joined(u8.begin(), u8.end());
    std::printf("fs-utf8 %s\n",
                joined == u8dir + "\\Zandolin Setup" ? "same" : ("differs: " + joined).c_str());

    for (const auto& i : p::interfaces()) {
        std::string addrs;
        for (const auto& a : i.addrs) addrs += (addrs.empty() ? "" : ",") + addrText(a);
        std::printf("if %s|%d|%d|%s\n", i.name.c_str(), i.up ? 1 : 0, i.loopback ? 1 : 0, addrs.c_str());
    }
    return 0;
}
