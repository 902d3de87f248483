// The connection handshake: CNXN, then AUTH by signature, then by public key.
#include <algorithm>
#include <string>

#include "adb/internal.hpp"

namespace zs::adb {

namespace {

constexpr std::uint32_t kAuthToken = 1;
constexpr std::uint32_t kAuthSignature = 2;
constexpr std::uint32_t kAuthPublicKey = 3;

}  // namespace

Result<ConnPtr> handshake(std::unique_ptr<Transport> transport, const Key& key,
                          const std::function<void()>& prompt, std::chrono::milliseconds keyTimeout,
                          std::chrono::milliseconds messageTimeout) {
    Transport& conn = *transport;
    auto failed = [&](Error e) -> Result<ConnPtr> {
        conn.close();
        return std::unexpected(std::move(e));
    };
    // No features are claimed: the TV then speaks the plain protocol that the streams here
    // expect. Everything sent before the TV's CNXN (this, a signature, the key text) stays
    // within the 4096 bytes every daemon takes, and carries its checksum.
    static constexpr std::uint8_t hello[] = {'h', 'o', 's', 't', ':', ':', 0};
    if (auto e = conn.send(kCNXN, kHostVersion, kHostMaxPayload, hello)) return failed(*e);

    bool signedToken = false;
    bool keyOffered = false;
    // The user's time to answer runs from the moment the key was offered; later messages
    // (a TV may send tokens without end) do not restart it.
    std::chrono::steady_clock::time_point keyDeadline{};
    for (int received = 0;; ++received) {
        if (received >= kMaxHandshakeMessages) return failed(Error("adb: too many messages before CNXN"));
        auto timeout = messageTimeout;
        if (keyOffered) {
            auto rest =
                std::chrono::ceil<std::chrono::milliseconds>(keyDeadline - std::chrono::steady_clock::now());
            if (rest.count() <= 0) return failed(errUnauthorized);
            timeout = std::min(keyTimeout, rest);
        }
        auto m = conn.recv(timeout);
        if (!m) return failed(keyOffered ? errUnauthorized : m.error());
        if (m->cmd == kAUTH && m->arg0 == kAuthToken) {
            if (!signedToken) {
                auto sig = signToken(key, m->data);
                if (!sig) return failed(sig.error());
                if (auto e = conn.send(kAUTH, kAuthSignature, 0, *sig)) return failed(*e);
                signedToken = true;
            } else if (!keyOffered) {
                // The signature was not accepted: offer the key, which makes the TV ask its user.
                auto text = androidPublicKey(key);
                if (!text) return failed(text.error());
                if (prompt) prompt();
                std::vector<std::uint8_t> payload(text->begin(), text->end());
                payload.push_back(0);
                if (auto e = conn.send(kAUTH, kAuthPublicKey, 0, payload)) return failed(*e);
                keyOffered = true;
                keyDeadline = std::chrono::steady_clock::now() + keyTimeout;
            }
            // Later tokens are not answered; the user may still allow us.
        } else if (m->cmd == kCNXN) {
            // An announced payload below what every daemon takes is as out of range as one
            // above what we offered, and gets the same answer: a TV announcing 1 byte would
            // otherwise get the package one byte per acknowledgement.
            const std::int64_t maxPay =
                (m->arg1 >= kMinMaxPayload && m->arg1 <= kHostMaxPayload) ? m->arg1 : kMinMaxPayload;
            // Daemons before Android 9 answer with an older version and verify the checksum of
            // everything they receive (a wrong one ends the connection); later ones skip it.
            conn.setChecksums(m->arg0 < kVersionWithoutChecksum);
            std::string banner(m->data.begin(), m->data.end());
            while (!banner.empty() && banner.back() == '\0') banner.pop_back();
            return ConnPtr(new Conn(std::move(transport), maxPay, std::move(banner)));
        }
    }
}

Result<ConnPtr> dialWith(const std::string& host, const std::string& port, const KeyPtr& key,
                         const std::function<void()>& prompt, std::chrono::milliseconds keyTimeout,
                         const DialTimeouts& timeouts, std::stop_token stop) {
    if (!key) return fail("adb: no key");
    auto stream = connectTcp(host, port, timeouts.connect, std::move(stop), timeouts.keepAlive);
    if (!stream) return std::unexpected(stream.error());
    return handshake(framedTransport(std::move(*stream)), *key, prompt, keyTimeout, timeouts.message);
}

Result<ConnPtr> Dial(const std::string& host, const std::string& port, const KeyPtr& key,
                     const std::function<void()>& prompt, std::chrono::milliseconds keyTimeout,
                     std::stop_token stop) {
    return dialWith(host, port, key, prompt, keyTimeout, DialTimeouts{}, std::move(stop));
}

Result<ConnPtr> Dial(const std::string& host, const std::string& port, const KeyPtr& key,
                     const std::function<void()>& prompt, std::chrono::milliseconds keyTimeout,
                     const KeepAlive& keepAlive, std::stop_token stop) {
    DialTimeouts timeouts;
    timeouts.keepAlive = keepAlive;
    return dialWith(host, port, key, prompt, keyTimeout, timeouts, std::move(stop));
}

}  // namespace zs::adb
