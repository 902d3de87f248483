#pragma once
// The TV's end of an ADB connection, played by a unit test at the message level: a
// transport whose far side is a script. Every message sent and every wait is recorded in
// order; waits are answered from a queue of replies; the script can answer what was just
// sent, break the connection at a given send or wait, and decide what a wait gets when
// nothing is queued. session() makes a real session over it through the real handshake.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adb/internal.hpp"

namespace zs::adb::test {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline Message msg(std::uint32_t cmd, std::uint32_t a0, std::uint32_t a1, std::string_view data = {}) {
    return Message{cmd, a0, a1, bytes(data)};
}

// "WRTE" for kWRTE: the four letters of a command word.
inline std::string commandName(std::uint32_t cmd) {
    std::string s(4, ' ');
    for (std::size_t i = 0; i < 4; ++i) s[i] = static_cast<char>(cmd >> (8 * i));
    return s;
}

class ScriptedPeer {
   public:
    struct Sent {
        std::uint32_t cmd, arg0, arg1;
        std::vector<std::uint8_t> data;
        std::uint32_t check = 0;  // the checksum word the header would carry
    };

    // Handed out in order, one per wait.
    std::deque<Result<Message>> incoming;
    // What the session sent, and how long each of its waits was allowed to take.
    std::vector<Sent> sent;
    std::vector<std::chrono::milliseconds> waits;
    // Both in one order: "send WRTE 4096", "recv OKAY", "recv timeout", "recv reset",
    // "recv error"; a test may add its own lines ("progress") to see where they fall.
    std::vector<std::string> log;
    // Called after each send that did not fail, so the script can queue its answer.
    std::function<void(const Sent&)> onSend;
    // What a wait gets when nothing is queued; unset: a time-out at once.
    std::function<Result<Message>(std::chrono::milliseconds)> onIdle;
    int failSendAt = -1;  // index of the send that fails ("adb: broken pipe")
    int failRecvAt = -1;  // index of the wait that fails ("adb: connection reset by peer")
    int closes = 0;
    bool checksums = true;  // as the session last set it

    std::vector<Sent> sentOf(std::uint32_t cmd) const {
        std::vector<Sent> out;
        for (const auto& s : sent)
            if (s.cmd == cmd) out.push_back(s);
        return out;
    }

    // A transport whose far end is this peer; the peer must outlive it.
    std::unique_ptr<Transport> transport() { return std::make_unique<Far>(*this); }

   private:
    class Far final : public Transport {
       public:
        explicit Far(ScriptedPeer& p) : p_(p) {}
        Status send(std::uint32_t cmd, std::uint32_t a0, std::uint32_t a1,
                    std::span<const std::uint8_t> payload) override {
            const int index = static_cast<int>(p_.sent.size());
            p_.sent.push_back(
                Sent{cmd, a0, a1, {payload.begin(), payload.end()}, p_.checksums ? checksum(payload) : 0});
            p_.log.push_back("send " + commandName(cmd) + " " + std::to_string(payload.size()));
            if (index == p_.failSendAt) return Error(ErrorKind::Io, "adb: broken pipe");
            if (p_.onSend) p_.onSend(p_.sent.back());
            return std::nullopt;
        }
        Result<Message> recv(std::chrono::milliseconds timeout) override {
            p_.waits.push_back(timeout);
            if (static_cast<int>(p_.waits.size()) - 1 == p_.failRecvAt) {
                p_.log.push_back("recv reset");
                return fail(ErrorKind::Io, "adb: connection reset by peer");
            }
            Result<Message> m = fail(ErrorKind::Timeout, "adb: i/o timeout");
            if (!p_.incoming.empty()) {
                m = std::move(p_.incoming.front());
                p_.incoming.pop_front();
            } else if (p_.onIdle) {
                m = p_.onIdle(timeout);
            } else {
                p_.log.push_back("recv timeout");
                return m;
            }
            p_.log.push_back(m ? "recv " + commandName(m->cmd) : "recv error");
            return m;
        }
        void close() override { ++p_.closes; }
        void setChecksums(bool on) override { p_.checksums = on; }

       private:
        ScriptedPeer& p_;
    };
};

inline constexpr std::uint32_t kVersion = 0x01000001;

// A session made by the real handshake with peer, which announces maxPayload and banner
// and asks for no key. The peer's script (queue, hooks, faults) waits until the session
// is made, and its records are cleared then, so they start with the session's first
// operation. A handshake that fails is the test's failure.
inline ConnPtr session(ScriptedPeer& peer, std::uint32_t maxPayload = 4096,
                       std::string_view banner = "device::features=cmd") {
    auto queued = std::move(peer.incoming);
    auto onSend = std::move(peer.onSend);
    auto onIdle = std::move(peer.onIdle);
    const int failSendAt = std::exchange(peer.failSendAt, -1);
    const int failRecvAt = std::exchange(peer.failRecvAt, -1);
    peer.incoming = {msg(kCNXN, kVersion, maxPayload, banner)};
    peer.onSend = {};
    peer.onIdle = {};
    static const Key noKey{};  // never used: the peer asks for none
    auto conn = handshake(peer.transport(), noKey, {}, std::chrono::seconds(90), std::chrono::seconds(10));
    if (!conn) throw std::logic_error("the scripted handshake failed: " + conn.error().text);
    peer.incoming = std::move(queued);
    peer.onSend = std::move(onSend);
    peer.onIdle = std::move(onIdle);
    peer.failSendAt = failSendAt;
    peer.failRecvAt = failRecvAt;
    peer.sent.clear();
    peer.waits.clear();
    peer.log.clear();
    return std::move(*conn);
}

}  // namespace zs::adb::test
