#pragma once
// Discovery: the computer's private IPv4 networks, TCP sweeps of their hosts, the
// identification of TVs through the TV app's info endpoint, and the test for a typed
// address.
//
// Threading: every function here may be called from any number of tasks at once; two
// scans running side by side share nothing. Nothing here reports an error: a failed
// enumeration, connection or request only makes a result smaller.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace zs::discovery {

using namespace std::chrono_literals;

inline constexpr std::string_view kInfoPort = "47616";  // the TV app's info endpoint
inline constexpr std::string_view kInfoPath = "/zandolin";
inline constexpr std::string_view kInfoMarker = "\"zandolin\"";  // quotes included
inline constexpr std::size_t kInfoMaxBody = 8192;                // bytes judged, the rest never read
inline constexpr std::chrono::milliseconds kInfoTimeout = 2s;    // whole request, body included
inline constexpr std::chrono::milliseconds kSweepConnectTimeout = 700ms;
inline constexpr std::size_t kSweepSlots = 128;  // attempts in flight per sweep
inline constexpr std::chrono::milliseconds kProbeConnectTimeout = 2s;

// The base address a.b.c.0 of a /24.
using Net = std::array<std::uint8_t, 4>;
std::string netText(const Net& n);

// The /24 of every RFC 1918 IPv4 address (IPv4-mapped IPv6 included) of every up,
// non-loopback interface, whatever the address's prefix; in first-seen order, no
// network twice. Enumerates the interfaces afresh on every call.
std::vector<Net> localNets();
// The same rule over a given interface list (what localNets applies to the platform's).
std::vector<Net> privateNets(const std::vector<platform::NetIf>& ifs);

// A scan's cancellation: a deadline plus a stop that any task may request (the scan
// endpoint requests it when the page's connection closes). Copies share the stop.
class Context {
   public:
    using Clock = std::chrono::steady_clock;
    explicit Context(Clock::time_point deadline) : deadline_(deadline) {}
    static Context withTimeout(Clock::duration d) { return Context(Clock::now() + d); }

    Clock::time_point deadline() const { return deadline_; }
    void cancel() const { stop_.request_stop(); }
    bool cancelled() const { return stop_.stop_requested(); }
    std::stop_token token() const { return stop_.get_token(); }
    // Cancelled, or the deadline has passed.
    bool done() const { return cancelled() || Clock::now() >= deadline_; }

   private:
    Clock::time_point deadline_;
    mutable std::stop_source stop_;
};

// The address ranges of a search. An IPv4 address as a number (10.0.0.1 is 0x0A000001); a
// span is first to last, both included.
struct Span {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool operator==(const Span&) const = default;
};
// What a search covers: spans in ascending order, none overlapping or touching another.
struct RangeList {
    std::vector<Span> spans;
    std::uint64_t total = 0;  // addresses in all spans
};
// Why typed ranges were refused, and the entry that was: reason is one of "malformed", "ends
// before it starts", "not private" and "too many" (over kSearchMaxAddresses in all).
struct RangeRefusal {
    std::string reason;
    std::string entry;  // as typed, cut to 64 bytes
};
inline constexpr std::uint64_t kSearchMaxAddresses = 65536;

// Reads what the technician typed: entries separated by commas or blanks, each a single
// address (10.20.3.4), a CIDR block (10.20.0.0/22; host bits are dropped, and of a block of
// /30 or larger the network and broadcast addresses are left out), or a start-end range
// (10.20.0.10-10.20.3.250, or 10.20.3.10-250 within the last field; blanks around the dash
// and an en dash are taken too). Every address must lie in 10/8, 172.16/12, 192.168/16,
// 100.64/10 or 169.254/16. Overlapping entries count once.
std::expected<RangeList, RangeRefusal> parseRanges(std::string_view text);
// Dotted-quad text of an address.
std::string v4Text(std::uint32_t a);
// The address of dotted-quad text as a number: four fields of one to three ASCII digits, each
// at most 255, without a leading zero, nothing before or after; nullopt otherwise.
std::optional<std::uint32_t> v4Number(std::string_view s);
// The four IPv4 bytes of an interface address (an IPv4-mapped IPv6 address counts as its IPv4
// address), or nullptr for any other IPv6 address.
const std::uint8_t* v4BytesOf(const platform::IfAddr& a);

// The computer's own networks with their real prefixes, as a search would cover them: the
// networks of every up, non-loopback interface's IPv4 addresses in the search's blocks, a
// prefix shorter than /16 taken as the /16 around the address, a point-to-point /31 or /32
// left out; first-seen order, none twice.
struct OwnNet {
    std::string cidr;             // "10.77.0.0/22"
    std::uint64_t addresses = 0;  // what a search of it dials (1,022 for a /22)
    std::string address;          // this computer's address in it
};
std::vector<OwnNet> ownNets(const std::vector<platform::NetIf>& ifs);

// A sweep of many addresses, each dialed on every port at once (one address lookup serves
// them all): at most `slots` addresses in flight, a new one started at most `pace` times a
// second (0: whenever a slot is free), each attempt ending after `connectTimeout` or with
// ctx. done(address, open) is called on the sweep's thread as each address ends, open
// holding bit i when ports[i] accepted. Returns once every attempt has ended.
struct SweepPlan {
    std::vector<Span> spans;
    std::vector<std::uint16_t> ports;
    std::size_t slots = kSweepSlots;
    double pace = 0;
    std::chrono::milliseconds connectTimeout = kSweepConnectTimeout;
    std::function<void(std::uint32_t address, unsigned open)> done;
};
void sweep(const Context& ctx, const SweepPlan& plan);

// Dials hosts .1 to .254 of every network of localNets() on port, at most kSweepSlots
// attempts at once, each ending after kSweepConnectTimeout or when ctx is done, whichever
// comes first. A connection that is made is closed at once: nothing is written or read.
// Returns the hosts that accepted, as host text without port, in the order they did,
// and only after every attempt has ended. A port that is not a decimal number from 1 to
// 65535 makes every attempt fail.
std::vector<std::string> scanPort(const Context& ctx, std::string_view port);

// One TCP connection attempt to host:port within timeout; true when it was accepted.
// The connection is closed at once, without a byte written or read. host must be an
// address (no name is looked up); port decimal text.
bool portOpen(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

// An info document, read once: the text as the TV sent it, its JSON value (parseInfo:
// what replies embed) and the fields the page shows, taken from a top-level object as the
// page's own reader takes them (of repeated names the last; a number or true/false as its
// text; any other kind of value left empty).
struct InfoDoc {
    std::string text;
    nlohmann::ordered_json value;
    std::string app, mode, hotel, room, account, versionName;
    std::optional<std::int64_t> versionCode;  // an integer only
    bool openOnBoot = false;                  // true only when the document says true
    bool overlay = false;
};

// The document when the bytes are exactly one JSON value (as parseInfo), else nullopt.
std::optional<InfoDoc> readInfoDoc(std::string text);

// One scan or probe result. Info: the info document when one qualified.
struct Found {
    std::string IP;
    bool ADB = false;
    std::optional<InfoDoc> Info;
};

// {"ip":…,"adb":…,"info":…} with "info" left out when there is none. Info is embedded
// as the same JSON value: member order and repeated names are kept, and invalid UTF-8
// inside its strings is replaced by U+FFFD.
nlohmann::ordered_json toJSON(const Found& f);

// An info document as a JSON value (the form toJSON embeds); nullopt when the bytes
// are not exactly one JSON value with only whitespace around it. Repeated member names
// and invalid UTF-8 inside strings are accepted.
std::optional<nlohmann::ordered_json> parseInfo(std::string_view doc);

// JSON text with invalid UTF-8 and unpaired surrogate escapes inside its strings replaced
// by U+FFFD (and numbers beyond the double range written as the largest one), so that
// the JSON library reads it as other readers would; valid text stays as it is.
std::string cleanJSONText(std::string_view text);

// Whether a reply of the info endpoint qualifies: status 200, a body (already cut to
// kInfoMaxBody) that parseInfo accepts and that holds kInfoMarker byte for byte.
bool infoQualifies(long status, std::string_view body);
// The reply's document, read once, when it qualifies.
std::optional<InfoDoc> qualifiedInfo(long status, std::string body);

// "http://host:47616/zandolin".
std::string infoURL(const std::string& host);

// GET http://host:47616/zandolin within kInfoTimeout, reading at most kInfoMaxBody
// bytes of the body; the document when it qualifies, else nullopt.
std::optional<InfoDoc> lanInfo(const std::string& host);
// The same request for many URLs at once (all started together, each with its own
// limit); one answer per URL, in order.
std::vector<std::optional<InfoDoc>> fetchInfo(const std::vector<std::string>& urls);
// fetchInfo with the request given (a script in tests). A request that throws (memory
// ran out) answers nullopt: its task ends, the others go on.
using InfoFetch = std::function<std::optional<InfoDoc>(const std::string& url)>;
std::vector<std::optional<InfoDoc>> fetchInfoWith(const std::vector<std::string>& urls,
                                                  const InfoFetch& fetch);

// The ADB sweep (on adbPort, decimal text), then the info sweep (both under ctx), then the info request of
// every host found by either, all at once and each with its own limit (not ctx's deadline). Keeps hosts with
// an open ADB port or a qualifying info document; sorted by ipLess. A cancelled scan ends its sweeps at once
// and identifies nothing: nobody waits for it.
std::vector<Found> scanAll(const Context& ctx, std::string_view adbPort);

// Numeric order of two dotted-quad host texts.
bool ipLess(std::string_view a, std::string_view b);

// True for dotted-quad IPv4 text only: four decimal fields of ASCII digits, each 0 to
// 255 without a leading zero, and nothing before or after (no blank, no line feed);
// and an address a TV can have: not in 0/8, multicast (224/4), reserved (240/4) or the
// limited broadcast.
bool validIP(std::string_view s);

}  // namespace zs::discovery
