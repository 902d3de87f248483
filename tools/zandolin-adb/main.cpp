// zandolin-adb: the ADB client of Zandolin Setup on the command line, for
// technicians checking a TV by hand and for tests. Same key store as the service.
//
//   zandolin-adb --version
//   zandolin-adb [--wait SECONDS] pubkey
//   zandolin-adb [--wait SECONDS] shell HOST[:PORT] COMMAND...
//   zandolin-adb [--wait SECONDS] install HOST[:PORT] FILE
//
// --wait bounds the wait for the person at the TV after the key was offered (default 90).
// Exit status: 0 success, 1 failure, 2 usage, 3 REFUSED, 4 UNAUTHORIZED.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

using namespace zs;
using namespace std::chrono_literals;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;
constexpr int kExitUnauthorized = 4;

int usage() {
    std::cerr << "usage: zandolin-adb --version\n"
                 "       zandolin-adb [--wait SECONDS] pubkey\n"
                 "       zandolin-adb [--wait SECONDS] shell HOST[:PORT] COMMAND...\n"
                 "       zandolin-adb [--wait SECONDS] install HOST[:PORT] FILE\n"
                 "PORT defaults to ZANDOLIN_SETUP_ADB_PORT, else 5555.\n";
    return kExitUsage;
}

int failWith(const std::string& line, int code = kExitFailure) {
    std::cerr << "zandolin-adb: " << line << "\n";
    return code;
}

// "host", "host:port", "[v6]", "[v6]:port"; a bare address with several colons is IPv6 without a port.
bool splitTarget(const std::string& t, std::string& host, std::string& port) {
    port = "5555";
    if (auto v = platform::getEnv("ZANDOLIN_SETUP_ADB_PORT"); v && !v->empty()) port = *v;
    if (!t.empty() && t.front() == '[') {
        auto close = t.find(']');
        if (close == std::string::npos) return false;
        host = t.substr(1, close - 1);
        std::string rest = t.substr(close + 1);
        if (rest.empty()) return !host.empty();
        if (rest.front() != ':' || rest.size() == 1) return false;
        port = rest.substr(1);
        return !host.empty();
    }
    auto first = t.find(':');
    if (first != std::string::npos && first == t.rfind(':')) {
        host = t.substr(0, first);
        port = t.substr(first + 1);
        return !host.empty() && !port.empty();
    }
    host = t;
    return !host.empty();
}

int connectionFailure(const Error& e, const std::string& target) {
    if (e.is(ErrorKind::Refused))
        return failWith(
            "REFUSED: no ADB connection to " + target + " (is network debugging on, and the address right?)",
            kExitRefused);
    if (e.is(ErrorKind::Unauthorized))
        return failWith(
            "UNAUTHORIZED: the TV did not allow this computer (declined, or nobody answered in time)",
            kExitUnauthorized);
    return failWith(e.text);
}

void writeOut(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// The command line, checked: the command, its target and its arguments.
struct Invocation {
    std::string cmd;
    std::chrono::milliseconds keyWait = 90s;
    std::string host, port;
    std::vector<std::string> rest;  // the shell's words, or the install's file
};

std::optional<Invocation> parse(std::vector<std::string> args) {
    Invocation inv;
    if (args.size() >= 2 && args[0] == "--wait") {
        try {
            std::size_t used = 0;
            double s = std::stod(args[1], &used);
            if (used != args[1].size() || !(s > 0) || s > 86400) return std::nullopt;
            inv.keyWait = std::chrono::milliseconds(static_cast<long long>(s * 1000));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return std::nullopt;
    inv.cmd = args[0];
    if (inv.cmd == "pubkey") return args.size() == 1 ? std::optional(inv) : std::nullopt;
    if ((inv.cmd != "shell" && inv.cmd != "install") || args.size() < 3) return std::nullopt;
    if (inv.cmd == "install" && args.size() != 3) return std::nullopt;
    if (!splitTarget(args[1], inv.host, inv.port)) return std::nullopt;
    inv.rest.assign(args.begin() + 2, args.end());
    return inv;
}

Result<adb::ConnPtr> dial(const Invocation& inv, const adb::KeyPtr& key) {
    return adb::Dial(
        inv.host, inv.port, key,
        [&] {
            std::cerr << "zandolin-adb: allow this computer on the TV's screen (waiting up to "
                      << inv.keyWait.count() / 1000 << " s)\n";
        },
        inv.keyWait);
}

int shell(const Invocation& inv, const adb::KeyPtr& key) {
    std::string line;
    for (std::size_t i = 0; i < inv.rest.size(); ++i) {
        if (i > 0) line += ' ';
        line += inv.rest[i];
    }
    auto conn = dial(inv, key);
    if (!conn) return connectionFailure(conn.error(), joinHostPort(inv.host, inv.port));
    auto out = (*conn)->Shell(line, adb::kFieldShellOutputMax);
    (*conn)->Close();
    writeOut(out.output);
    if (out.err) return failWith(out.err->text);
    return 0;
}

int install(const Invocation& inv, const adb::KeyPtr& key) {
    // Read the package before dialling, so a wrong path does not make the TV ask.
    auto apk = platform::readFile(inv.rest[0]);
    if (!apk) return failWith("cannot read " + inv.rest[0]);
    auto conn = dial(inv, key);
    if (!conn) return connectionFailure(conn.error(), joinHostPort(inv.host, inv.port));
    int shown = -1;
    auto bytes =
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(apk->data()), apk->size());
    auto out = (*conn)->Install(bytes, [&](double f) {
        int pct = static_cast<int>(f * 100);
        if (pct == shown) return;
        shown = pct;
        std::cerr << "\rinstalling: " << pct << "%" << std::flush;
    });
    (*conn)->Close();
    if (shown >= 0) std::cerr << "\n";
    writeOut(out.output);
    if (out.err && out.err->is(ErrorKind::InstallFailed)) return failWith("install failed: " + out.err->text);
    if (out.err) return failWith(out.err->text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        writeOut(std::string("zandolin-adb ") + ZANDOLIN_VERSION + "\n");
        return 0;
    }
    auto inv = parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!inv) return usage();
    adb::KeyStore keys(adb::KeyStore::defaultDir());
    auto key = keys.LoadKey();
    if (!key) return failWith(key.error().text);
    if (inv->cmd == "pubkey") {
        auto text = adb::androidPublicKey(**key);
        if (!text) return failWith(text.error().text);
        writeOut(*text + "\n");
        return 0;
    }
    return inv->cmd == "shell" ? shell(*inv, *key) : install(*inv, *key);
}
