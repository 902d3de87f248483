#pragma once
// Pieces of the ADB client that its own files and its tests share. Callers
// outside src/adb use adb.hpp only.
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb.hpp"

namespace zs::adb {

// What the computer accepts in one message, offered in its CNXN; TVs answer with it (or
// less), so it is also the largest install chunk this program sends. Daemons since
// Android 9 take 1 MiB, Android 7-8 answer at most 256 KiB, 5-6 always 4096.
inline constexpr std::uint32_t kHostMaxPayload = 1024 * 1024;

// The protocol version this computer announces. From this version on neither side computes
// payload checksums; a TV that answers with a lower one (Android 8 and before) verifies them.
inline constexpr std::uint32_t kHostVersion = 0x01000001;
inline constexpr std::uint32_t kVersionWithoutChecksum = 0x01000001;

struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct Key {
    EvpPkeyPtr pkey;
};

// ---- key store --------------------------------------------------------------

// The body of LoadKey for one key directory: reads "<dir>/adbkey", or makes a
// new key and stores it there (owner-only, replaced in one step).
Result<KeyPtr> loadKeyFrom(const std::string& dir);

// The key in the first PEM block of text whose body is a PKCS #1 RSAPrivateKey;
// any type label. An error when there is no such block.
Result<KeyPtr> keyFromPem(std::string_view text);

// A fresh RSA key with public exponent 65537.
Result<KeyPtr> generateKey(int bits);

// PKCS #1 RSAPrivateKey in a PEM block of type "RSA PRIVATE KEY".
Result<std::string> keyToPem(const Key& key);

// The 524-byte blob that the public-key text carries in Base64.
Result<std::vector<std::uint8_t>> publicKeyBlob(const Key& key);

// The public-key text for a given host name ("computer" when empty).
Result<std::string> androidPublicKeyFor(const Key& key, const std::string& host);

// RSASSA-PKCS1-v1_5 over a token taken as a ready SHA-1 digest (not hashed again).
Result<std::vector<std::uint8_t>> signToken(const Key& key, std::span<const std::uint8_t> token);

// ---- framing ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// A connected byte stream with deadlines. The TCP one is used by Dial; tests may
// put their own under a framed transport.
class ByteStream {
   public:
    virtual ~ByteStream() = default;
    // Writes every byte of the buffers, in order, in one operation.
    virtual Status writeAll(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                            Clock::time_point deadline) = 0;
    // Fills buf completely. got tells how many bytes arrived before a failure.
    virtual Status readExact(std::span<std::uint8_t> buf, Clock::time_point deadline, std::size_t& got) = 0;
    virtual void close() = 0;
};

inline constexpr auto kWriteTimeout = std::chrono::milliseconds(30s);

struct Message {
    std::uint32_t cmd = 0;
    std::uint32_t arg0 = 0;
    std::uint32_t arg1 = 0;
    std::vector<std::uint8_t> data;
};

// The message layer a session runs on. The framed one over a ByteStream is what Dial
// uses; unit tests put a scripted peer here.
class Transport {
   public:
    virtual ~Transport() = default;
    // One message, header and payload in a single write (30 s write deadline).
    virtual Status send(std::uint32_t cmd, std::uint32_t arg0, std::uint32_t arg1,
                        std::span<const std::uint8_t> payload) = 0;
    // One whole message within timeout (one deadline for header and payload).
    // Checksum and magic are not examined; a declared length over 16 MiB fails with
    // "adb: payload too large (N)". After a failure inside a message (time-out or end
    // of stream mid-message, oversized length) the byte stream is out of step, and
    // every later recv fails at once instead of reading payload bytes as headers. A
    // connection that ended (closed or reset by the TV) stays ended: every later recv
    // and send fails at once with that error.
    virtual Result<Message> recv(std::chrono::milliseconds timeout) = 0;
    // Closes the socket; no farewell is sent.
    virtual void close() = 0;
    // Whether later messages carry the payload's checksum (they do until the TV's CNXN says
    // otherwise; 0 is sent in its place when off).
    virtual void setChecksums(bool on) = 0;
};

// A transport framing ADB messages over a byte stream.
std::unique_ptr<Transport> framedTransport(std::unique_ptr<ByteStream> stream);

// The 24-byte header of a message with this payload; its checksum word is 0 when
// withChecksum is false.
std::array<std::uint8_t, 24> encodeHeader(std::uint32_t cmd, std::uint32_t arg0, std::uint32_t arg1,
                                          std::span<const std::uint8_t> payload, bool withChecksum = true);

// ---- handshake --------------------------------------------------------------

struct DialTimeouts {
    std::chrono::milliseconds connect = 3s;   // TCP connect, name look-up included
    std::chrono::milliseconds message = 10s;  // each wait before the public key is offered
    KeepAlive keepAlive{};                    // probes of a connection that falls silent
};

// A TCP connection to host:port within timeout, TCP_NODELAY and keepAlive set; errRefused on
// any failure (a stop included). stop stays with the stream and interrupts each of its later
// waits.
Result<std::unique_ptr<ByteStream>> connectTcp(const std::string& host, const std::string& port,
                                               std::chrono::milliseconds timeout, std::stop_token stop = {},
                                               const KeepAlive& keepAlive = {});

// Messages a TV may send before its CNXN. A TV that asks its user needs a handful
// (tokens, perhaps a repeated one); one that sends without end is not let go on for ever.
inline constexpr int kMaxHandshakeMessages = 64;

// The CNXN/AUTH exchange on a fresh transport; the session it returns owns the transport
// and holds what the TV announced. Closes the transport on every failure.
Result<ConnPtr> handshake(std::unique_ptr<Transport> transport, const Key& key,
                          const std::function<void()>& prompt, std::chrono::milliseconds keyTimeout,
                          std::chrono::milliseconds messageTimeout);

Result<ConnPtr> dialWith(const std::string& host, const std::string& port, const KeyPtr& key,
                         const std::function<void()>& prompt, std::chrono::milliseconds keyTimeout,
                         const DialTimeouts& timeouts, std::stop_token stop = {});

}  // namespace zs::adb
