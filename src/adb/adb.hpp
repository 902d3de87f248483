#pragma once
// Host side of the ADB wire protocol over TCP: framing, key store, handshake,
// streams, shell and streamed install.
//
// Threading: a Conn belongs to the one task that dialled it; nothing here locks.
// LoadKey is safe to call from any number of tasks at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zs::adb {

using namespace std::chrono_literals;

// Command words: the four ASCII letters read as a little-endian number.
inline constexpr std::uint32_t kCNXN = 0x4E584E43;
inline constexpr std::uint32_t kAUTH = 0x48545541;
inline constexpr std::uint32_t kOPEN = 0x4E45504F;
inline constexpr std::uint32_t kOKAY = 0x59414B4F;
inline constexpr std::uint32_t kCLSE = 0x45534C43;
inline constexpr std::uint32_t kWRTE = 0x45545257;

inline constexpr std::uint32_t kMaxPayloadAccepted = 16'777'216;  // larger declared lengths are refused

// The largest payload every ADB daemon accepts (the protocol's first versions knew no
// other). A TV that announces less, or more than this computer offered, is sent this.
inline constexpr std::int64_t kMinMaxPayload = 4096;

// The two failures a person can act on; recognise them by kind (Error::is).
inline const Error errRefused{ErrorKind::Refused, "REFUSED"};
inline const Error errUnauthorized{ErrorKind::Unauthorized, "UNAUTHORIZED"};

// Sum of the payload bytes, modulo 2^32.
std::uint32_t checksum(std::span<const std::uint8_t> payload);

// What one stream operation may collect from the TV. The device read-outs and the
// installer's report are a few KiB; a TV that writes without end must not fill memory.
inline constexpr std::size_t kShellOutputMax = 256 * 1024;
// The field tool's shell, whose commands a technician types, may collect far more.
inline constexpr std::size_t kFieldShellOutputMax = 64 * 1024 * 1024;

// The most streams a session keeps open on one TV at once: the commands of a read-out or of
// the steps after an install run side by side, so a group costs about one round trip, while
// a TV (whose daemon starts a process for each) is never asked for more than this at a time.
inline constexpr std::size_t kMaxStreamsAtOnce = 8;

// The time limits of the stream operations. Each covers the whole operation, not one
// message: a TV that keeps sending (acknowledgements of nothing, a byte every few
// seconds) cannot stretch it.
//
// The upload of an install as a whole may take uploadBase plus one second for every
// uploadMinRate bytes of the package, so a TV that acknowledges slowly without ever
// missing a chunk's limit still ends. 4 KiB/s (32 kbit/s) leaves a TV that takes 4 KiB
// chunks (one in flight) a whole second per round trip on average, far beyond what
// even crowded Wi-Fi takes; a 50 MiB package may take 3 h 35 min, the largest one the
// feed may send (512 MiB) 36 h.
struct StreamLimits {
    std::chrono::milliseconds open{30s};            // OPEN until its OKAY or CLSE
    std::chrono::milliseconds shell{60s};           // a shell stream's output until its CLSE
    std::chrono::milliseconds chunk{60s};           // one install chunk until its OKAY
    std::chrono::milliseconds installResult{300s};  // the installer's report after the upload
    std::chrono::milliseconds uploadBase{120s};     // the whole upload: this, plus ...
    std::int64_t uploadMinRate = 4 * 1024;          // ... one second per this many bytes
};

// Output collected by an operation, also when it failed; err is empty on success.
struct Output {
    std::string output;
    Status err;
};

// The RSA private key shared by every connection of the process.
struct Key;
using KeyPtr = std::shared_ptr<const Key>;

// The computer's key in one folder: loaded from "<dir>/adbkey", or made and stored
// there. The program makes one store (so the key is loaded once per process); the field
// tool makes its own. Safe to use from any number of tasks at once.
class KeyStore {
   public:
    explicit KeyStore(std::string dir) : dir_(std::move(dir)) {}
    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;

    // "<config dir>/Zandolin Setup", or the same folder in the temporary directory when
    // the platform has no configuration directory.
    static std::string defaultDir();

    // Runs once per store; later calls return the first call's result at once.
    Result<KeyPtr> LoadKey();

   private:
    std::string dir_;
    std::once_flag once_;
    Result<KeyPtr> result_ = std::unexpected(Error("adb: key not loaded"));
};

// The Android public-key text: Base64 of the 524-byte blob, " Zandolin-Setup@" and the host name.
Result<std::string> androidPublicKey(const Key& key);

// The message layer under a session: framed ADB messages over TCP (adb/internal.hpp).
class Transport;

class Conn;
using ConnPtr = std::unique_ptr<Conn>;

// An authenticated session with one TV: the stream operations over a transport it owns.
// Only the handshake makes one, and only the handshake decides what the TV and this
// computer agreed (largest payload, banner); the session reads them, nobody changes them.
class Conn final {
   public:
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Opens a stream to service (limits.open in all); returns {local id, remote id}.
    // A refusal is "adb: <service up to its first colon> refused".
    Result<std::pair<std::uint32_t, std::uint32_t>> open(std::string_view service);

    // Runs "shell:" + command and returns its output exactly as received.
    Output Shell(std::string_view command, std::size_t maxOutput = kShellOutputMax);
    // Runs the commands side by side, each on a shell stream of its own, at most
    // kMaxStreamsAtOnce open at a time (the next opens as one ends); the results come in
    // the order of the commands, each what Shell gives for that command alone: its own
    // output (maxOutput each), its own error, its own limits (limits.open to open,
    // limits.shell for its output). The TV may answer the streams in any order. Which
    // command takes effect first is not decided: commands whose order matters belong in
    // groups one after the other.
    std::vector<Output> ShellAll(std::span<const std::string> commands,
                                 std::size_t maxOutput = kShellOutputMax);
    // Streams apk to "exec:cmd package install -r -S <size>" in chunks of maxPay() bytes,
    // each sent on an OKAY of the stream; progress gets the fraction written and answered
    // after each chunk. Each chunk's
    // acknowledgement must come within limits.chunk, and the whole upload within
    // limits.uploadBase + size / limits.uploadMinRate, or the install ends with kind
    // Timeout ("adb: install too slow: ..."). Installed means no err: an installer that
    // answered without reporting "Success" ends it with kind InstallFailed, its words
    // (trimmed) as the text.
    Output Install(std::span<const std::uint8_t> apk, const std::function<void(double)>& progress = {});
    // Closes the socket; no farewell is sent.
    void Close();

    // The largest payload the TV takes in one message, kMinMaxPayload to what this
    // computer offered: the size of an install chunk.
    std::int64_t maxPay() const { return maxPay_; }
    // The local id the next open takes (1 for a fresh session).
    std::uint32_t nextId() const { return nextId_; }
    // The TV's CNXN banner without its trailing NULs ("device::ro.product.name=...;features=...").
    const std::string& banner() const { return banner_; }

    StreamLimits limits;

   private:
    Conn(std::unique_ptr<Transport> transport, std::int64_t maxPay, std::string banner);
    friend Result<ConnPtr> handshake(std::unique_ptr<Transport> transport, const Key& key,
                                     const std::function<void()>& prompt,
                                     std::chrono::milliseconds keyTimeout,
                                     std::chrono::milliseconds messageTimeout);

    std::unique_ptr<Transport> transport_;
    std::int64_t maxPay_;
    std::uint32_t nextId_ = 1;
    std::string banner_;
};

// TCP keep-alive on every connection to a TV. A TV that vanishes without closing (power
// pulled, Wi-Fi gone) leaves a connection that waits in silence; the user's dialog can keep a
// connection silent for minutes, so only probes show that nobody is there. 10 s of silence,
// then a probe every 5 s, and the third unanswered ends the connection: a vanished TV is
// noticed 25 s after its last word, within the 30 s pause before a kept wait dials again,
// while a Wi-Fi hiccup or a roam of up to 15 s is ridden out. A live TV answers the probes
// from its kernel, whatever its daemon is doing; each is one small packet.
struct KeepAlive {
    std::chrono::seconds idle = 10s;
    std::chrono::seconds interval = 5s;
    int probes = 3;
};

// Connects to host on port (3 s; port as decimal text), announces the computer, authenticates with key.
// prompt runs at most once, just before the public key is offered; keyTimeout bounds
// each wait after that. Fails with kind Refused or Unauthorized for the two failures
// a person can act on; the socket is closed on every failure.
// stop interrupts every wait of the connection, this one and all later ones on the
// returned Conn: a waiting operation ends at once with kind Stopped.
Result<ConnPtr> Dial(const std::string& host, const std::string& port, const KeyPtr& key,
                     const std::function<void()>& prompt, std::chrono::milliseconds keyTimeout,
                     std::stop_token stop = {});
// The same with keep-alive values of the caller's (tests shorten them).
Result<ConnPtr> Dial(const std::string& host, const std::string& port, const KeyPtr& key,
                     const std::function<void()>& prompt, std::chrono::milliseconds keyTimeout,
                     const KeepAlive& keepAlive, std::stop_token stop = {});

}  // namespace zs::adb
