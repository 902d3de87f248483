#pragma once
// The few calls that differ between operating systems. Everything else in the
// program is portable; keep platform branches in this folder only.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zs::platform {

// "windows" or "linux": the system this build targets.
const char* osName();

// Value of an environment variable; nullopt when unset.
std::optional<std::string> getEnv(const char* name);

// Per-user configuration directory (%AppData% on Windows, $XDG_CONFIG_HOME or
// ~/.config elsewhere); empty when it cannot be determined.
std::string configDir();

// The temporary directory.
std::string tempDir();

// The computer's host name; empty when it cannot be read.
std::string hostName();

// Starts the default browser on url as a separate process. Never waits, never fails loudly.
// descriptorLimit: the soft descriptor limit the browser gets (the one the program started
// with, which raiseDescriptorLimit returned), so the raised one stays the program's own;
// empty: the program's.
void openBrowser(const std::string& url, std::optional<std::uint64_t> descriptorLimit = std::nullopt);

// Options for the page's listening socket (a native socket handle), set before it is
// bound: on Windows the port is held exclusively; elsewhere a port in TIME_WAIT may be
// reused. Errors are ignored.
void reuseListenAddress(std::uintptr_t sock);

// Turns on TCP keep-alive for a connected socket (a native socket handle): after idle
// seconds without traffic the system probes the peer every interval seconds, and after
// probes unanswered probes the connection fails, so a wait on a peer that vanished without
// closing (power or network gone) ends. Windows takes idle and interval; its number of
// probes is the system's own (10) unless its headers offer the count. Seconds are whole
// and at least 1. False when the system refused any part.
bool keepAlive(std::uintptr_t sock, std::chrono::seconds idle, std::chrono::seconds interval, int probes);

// Lets the process hold as many descriptors as the system allows it: the soft limit goes up
// to the hard one (a session's usual 1024 is soon reached when many TVs are activated at
// once, each activation holding a socket and its event loop's descriptors). Nothing to do on
// Windows. Errors are ignored. Returns the soft limit it started from when it raised it.
std::optional<std::uint64_t> raiseDescriptorLimit();

// Process-wide allocator settings, made once at start: blocks of a megabyte and more (a
// package, a download) are mapped on their own and go back to the system when freed, so
// a new release does not leave the old one's memory held. Nothing to do on Windows.
void tuneMemory();

// A hint for a large buffer about to be filled once from end to end (a download): back it
// with huge pages where the system offers them, which saves most of the page faults of
// its first touch. Nothing to do on Windows. Errors are ignored.
void adviseLargeBuffer(void* p, std::size_t n);

// Creates dir and missing parents with owner-only permissions. Errors are ignored.
void makeDirs(const std::string& dir);

// Whole-file read; nullopt on any failure.
std::optional<std::string> readFile(const std::string& path);

// Whole-file read as bytes; nullopt on any failure and when the file holds more than
// maxBytes.
std::optional<std::vector<std::uint8_t>> readFileBytes(const std::string& path, std::uint64_t maxBytes);

// Writes data to path so that a reader sees either the old content or the whole new
// one: a temporary file beside it (path + ".tmp." + the process id), flushed, then
// renamed over. The result is readable and writable by the owner only. Returns false
// on any failure.
bool writeFileAtomicPrivate(const std::string& path, std::string_view data);

// Deletes the file at path; false when it could not (a missing file included).
bool removeFile(const std::string& path);

// One unicast address of an interface.
struct IfAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
    int prefix = 0;
};

struct NetIf {
    std::string name;
    bool up = false;  // operationally up
    bool loopback = false;
    std::vector<IfAddr> addrs;
};

// The interfaces in the order the platform lists them; empty on failure.
std::vector<NetIf> interfaces();

}  // namespace zs::platform
