// Streams on an authenticated connection: open, collect, shell and install.
#include <string>

#include "adb/internal.hpp"
#include "common/text.hpp"

namespace zs::adb {

namespace {

constexpr auto kOpenTimeout = std::chrono::milliseconds(30s);
constexpr auto kShellTimeout = std::chrono::milliseconds(60s);
constexpr auto kChunkTimeout = std::chrono::milliseconds(60s);
constexpr auto kInstallResultTimeout = std::chrono::milliseconds(300s);

}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>> Conn::open(std::string_view service) {
    const std::uint32_t local = nextID++;
    std::vector<std::uint8_t> payload(service.begin(), service.end());
    payload.push_back(0);
    if (auto e = send(kOPEN, local, 0, payload)) return std::unexpected(*e);
    for (;;) {
        auto m = recv(kOpenTimeout);
        if (!m) return std::unexpected(m.error());
        if (m->cmd == kOKAY && m->arg1 == local) return std::pair{local, m->arg0};
        if (m->cmd == kCLSE && (m->arg1 == local || m->arg1 == 0))
            return fail("adb: " + std::string(service.substr(0, service.find(':'))) + " refused");
        // Anything else belongs to another stream or comes too early: dropped.
    }
}

Output Conn::readAll(std::uint32_t localId, std::uint32_t remoteId, std::chrono::milliseconds timeout) {
    Output out;
    for (;;) {
        auto m = recv(timeout);
        if (!m) {
            out.err = m.error();
            return out;
        }
        if (m->arg1 != localId) continue;
        if (m->cmd == kCLSE) {
            send(kCLSE, localId, remoteId, {});
            return out;
        }
        if (m->cmd == kWRTE) {
            out.output.append(m->data.begin(), m->data.end());
            if (auto e = send(kOKAY, localId, remoteId, {})) {
                out.err = e;
                return out;
            }
        }
    }
}

Output Conn::Shell(std::string_view command) {
    auto ids = open("shell:" + std::string(command));
    if (!ids) return Output{{}, ids.error()};
    return readAll(ids->first, ids->second, kShellTimeout);
}

Output Conn::Install(std::span<const std::uint8_t> apk, const std::function<void(double)>& progress) {
    auto ids = open("exec:cmd package install -r -S " + std::to_string(apk.size()));
    if (!ids) return Output{{}, ids.error()};
    const auto [local, remote] = *ids;
    Output out;
    const std::size_t chunk = maxPay > 0 ? static_cast<std::size_t>(maxPay) : 4096;
    // One chunk in flight: the next WRTE leaves only after the previous one's OKAY.
    for (std::size_t off = 0; off < apk.size(); off += chunk) {
        const std::size_t end = std::min(apk.size(), off + chunk);
        if (auto e = send(kWRTE, local, remote, apk.subspan(off, end - off))) {
            out.err = e;
            return out;
        }
        for (bool acked = false; !acked;) {
            auto m = recv(kChunkTimeout);
            if (!m) {
                out.err = m.error();
                return out;
            }
            if (m->arg1 != local) continue;
            if (m->cmd == kOKAY) {
                acked = true;
            } else if (m->cmd == kWRTE) {
                out.output.append(m->data.begin(), m->data.end());
                send(kOKAY, local, remote, {});
            } else if (m->cmd == kCLSE) {
                out.err = Error("install stopped: " + trimSpace(out.output));
                return out;
            }
        }
        if (progress) progress(static_cast<double>(end) / static_cast<double>(apk.size()));
    }
    Output rest = readAll(local, remote, kInstallResultTimeout);
    out.output += rest.output;
    out.err = rest.err;
    return out;
}

}  // namespace zs::adb
