// Streams on an authenticated connection: open, collect, shell and install.
#include <algorithm>
#include <string>
#include <vector>

#include "adb/internal.hpp"
#include "common/text.hpp"

namespace zs::adb {

namespace {

using Clock = std::chrono::steady_clock;

// What is left until deadline, rounded up to whole milliseconds; zero once it has passed.
std::chrono::milliseconds left(Clock::time_point deadline) {
    auto d = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return d > std::chrono::milliseconds::zero() ? d : std::chrono::milliseconds::zero();
}

Error timedOut() { return Error(ErrorKind::Timeout, "adb: i/o timeout"); }

// One message, within what is left until deadline.
Result<Message> recvBy(Transport& c, Clock::time_point deadline) {
    const auto wait = left(deadline);
    if (wait.count() == 0) return std::unexpected(timedOut());
    return c.recv(wait);
}

// What the whole upload of size bytes may take.
std::chrono::milliseconds uploadLimit(std::size_t size, const StreamLimits& limits) {
    const auto bytes = static_cast<std::int64_t>(size);
    const std::int64_t rate = limits.uploadMinRate;
    const std::int64_t ms = rate > 0 ? (bytes * 1000 + rate - 1) / rate : 0;
    return limits.uploadBase + std::chrono::milliseconds(ms);
}

Error tooSlow(std::size_t acked, std::size_t size, std::chrono::milliseconds limit) {
    return Error(ErrorKind::Timeout, "adb: install too slow: " + std::to_string(acked) + " of " +
                                         std::to_string(size) + " bytes in " +
                                         std::to_string((limit.count() + 999) / 1000) + " s");
}

Error tooMuchOutput(std::size_t max) {
    return Error(ErrorKind::Other, "adb: output over " + std::to_string(max) + " bytes");
}

// Appends what fits of data to out; false when data did not fit whole.
bool collect(std::string& out, const std::vector<std::uint8_t>& data, std::size_t max) {
    const std::size_t room = max > out.size() ? max - out.size() : 0;
    const std::size_t take = std::min(room, data.size());
    out.append(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    return take == data.size();
}

// Asks the TV to open service as the stream local (the service's name and a NUL).
Status sendOpen(Transport& t, std::uint32_t local, std::string_view service) {
    std::vector<std::uint8_t> payload(service.begin(), service.end());
    payload.push_back(0);
    return t.send(kOPEN, local, 0, payload);
}

// Collects a stream's WRTE payloads after what `out` already holds, acknowledging each,
// until the device's CLSE (answered with ours), deadline, or more than maxOutput in all.
Output drain(Transport& c, std::uint32_t localId, std::uint32_t remoteId, Clock::time_point deadline,
             std::string out, std::size_t maxOutput) {
    Output res{std::move(out), std::nullopt};
    for (;;) {
        auto m = recvBy(c, deadline);
        if (!m) {
            res.err = m.error();
            return res;
        }
        if (m->arg1 != localId) continue;
        if (m->cmd == kCLSE) {
            c.send(kCLSE, localId, remoteId, {});
            return res;
        }
        if (m->cmd == kWRTE) {
            if (!collect(res.output, m->data, maxOutput)) {
                // No acknowledgement, and our end closed: a TV that obeys the protocol stops here.
                c.send(kCLSE, localId, remoteId, {});
                res.err = tooMuchOutput(maxOutput);
                return res;
            }
            if (auto e = c.send(kOKAY, localId, remoteId, {})) {
                res.err = e;
                return res;
            }
        }
    }
}

}  // namespace

Conn::Conn(std::unique_ptr<Transport> transport, std::int64_t maxPay, std::string banner)
    : transport_(std::move(transport)), maxPay_(maxPay), banner_(std::move(banner)) {}

Conn::~Conn() = default;

void Conn::Close() { transport_->close(); }

Result<std::pair<std::uint32_t, std::uint32_t>> Conn::open(std::string_view service) {
    Transport& t = *transport_;
    const std::uint32_t local = nextId_++;
    if (auto e = sendOpen(t, local, service)) return std::unexpected(*e);
    const auto deadline = Clock::now() + limits.open;
    for (;;) {
        auto m = recvBy(t, deadline);
        if (!m) return std::unexpected(m.error());
        if (m->cmd == kOKAY && m->arg1 == local) return std::pair{local, m->arg0};
        if (m->cmd == kCLSE && (m->arg1 == local || m->arg1 == 0))
            return fail("adb: " + std::string(service.substr(0, service.find(':'))) + " refused");
        // Anything else belongs to another stream or comes too early: dropped.
    }
}

Output Conn::Shell(std::string_view command, std::size_t maxOutput) {
    const std::string one(command);
    return std::move(ShellAll(std::span(&one, 1), maxOutput).front());
}

std::vector<Output> Conn::ShellAll(std::span<const std::string> commands, std::size_t maxOutput) {
    Transport& t = *transport_;
    std::vector<Output> out(commands.size());
    // A stream being opened or read; by local id, in the order they were opened.
    struct Live {
        std::size_t index;
        std::uint32_t local;
        std::uint32_t remote = 0;
        bool open = false;
        Clock::time_point deadline;  // of the open, then of the output
    };
    std::vector<Live> live;
    live.reserve(kMaxStreamsAtOnce);
    std::size_t next = 0;
    const auto refused = [] { return Error("adb: shell refused"); };
    // Opens streams until kMaxStreamsAtOnce are live or every command has one.
    const auto fill = [&] {
        while (live.size() < kMaxStreamsAtOnce && next < commands.size()) {
            const std::size_t i = next++;
            const std::uint32_t local = nextId_++;
            if (auto e = sendOpen(t, local, "shell:" + commands[i])) {
                out[i].err = e;
                continue;
            }
            live.push_back(Live{i, local, 0, false, Clock::now() + limits.open});
        }
    };
    const auto done = [&](std::vector<Live>::iterator it, Status err) {
        out[it->index].err = std::move(err);
        live.erase(it);
        fill();
    };
    fill();
    while (!live.empty()) {
        const auto soonest = std::min_element(live.begin(), live.end(), [](const Live& a, const Live& b) {
                                 return a.deadline < b.deadline;
                             })->deadline;
        auto m = recvBy(t, soonest);
        if (!m) {
            if (m.error().is(ErrorKind::Timeout)) {
                // The wait was for the soonest limit: the streams whose own limit that was (or
                // that has passed since) end; the others wait on.
                const auto now = std::max(Clock::now(), soonest);
                for (auto it = live.begin(); it != live.end();) {
                    if (it->deadline > now) {
                        ++it;
                        continue;
                    }
                    out[it->index].err = m.error();
                    it = live.erase(it);
                }
                fill();
                continue;
            }
            // The connection failed (or was stopped): every command not yet ended shares it.
            for (const Live& l : live) out[l.index].err = m.error();
            live.clear();
            for (; next < commands.size(); ++next) out[next].err = m.error();
            break;
        }
        auto it = std::find_if(live.begin(), live.end(), [&](const Live& l) { return l.local == m->arg1; });
        if (it == live.end()) {
            // A refusal that names no stream (argument 1 is 0) is taken by the oldest stream
            // still waiting for its answer; anything else for no live stream is dropped.
            if (m->cmd == kCLSE && m->arg1 == 0) {
                auto opening = std::find_if(live.begin(), live.end(), [](const Live& l) { return !l.open; });
                if (opening != live.end()) done(opening, refused());
            }
            continue;
        }
        if (!it->open) {
            if (m->cmd == kOKAY) {
                it->open = true;
                it->remote = m->arg0;
                it->deadline = Clock::now() + limits.shell;
            } else if (m->cmd == kCLSE) {
                done(it, refused());
            }
            // A WRTE before the stream's OKAY comes too early: dropped.
            continue;
        }
        if (m->cmd == kCLSE) {
            t.send(kCLSE, it->local, it->remote, {});
            done(it, std::nullopt);
        } else if (m->cmd == kWRTE) {
            if (!collect(out[it->index].output, m->data, maxOutput)) {
                // No acknowledgement, and our end closed: a TV that obeys the protocol stops here.
                t.send(kCLSE, it->local, it->remote, {});
                done(it, tooMuchOutput(maxOutput));
            } else if (auto e = t.send(kOKAY, it->local, it->remote, {})) {
                done(it, e);
            }
        }
        // An OKAY of an open shell stream acknowledges nothing we sent: dropped.
    }
    return out;
}

Output Conn::Install(std::span<const std::uint8_t> apk, const std::function<void(double)>& progress) {
    auto ids = open("exec:cmd package install -r -S " + std::to_string(apk.size()));
    if (!ids) return Output{{}, ids.error()};
    const auto [local, remote] = *ids;
    Transport& t = *transport_;
    Output out;
    const auto chunk = static_cast<std::size_t>(maxPay_);
    // However the TV paces its acknowledgements, the upload ends by its overall limit.
    const auto uploadTime = uploadLimit(apk.size(), limits);
    const auto uploadDeadline = Clock::now() + uploadTime;
    const auto fraction = [&](std::size_t sent) {
        if (progress) progress(static_cast<double>(sent) / static_cast<double>(apk.size()));
    };
    // Each OKAY of the stream is leave to send one more chunk, whichever chunk it answers:
    // the loop sends a chunk, then reads until an OKAY. Older daemons answer each WRTE with
    // one OKAY, so one chunk is in flight. Android 14's answers a chunk with an OKAY for
    // every piece it passes on to the installer, so OKAYs arrive while no chunk is
    // outstanding; each waits in the socket and is taken as the answer to the next chunk,
    // as stock adb does, which keeps the link busy. Leave is never taken beyond one chunk
    // per OKAY, nor beyond the package: a TV that floods OKAYs gets the chunks as fast as
    // the socket takes them (each write within its limit, the whole within the upload's),
    // and the OKAYs left after the last chunk are dropped with the report's other noise.
    // Progress counts only chunks written and answered, so it never runs ahead of the
    // bytes written. The previous chunk's progress is reported once the next one is on
    // its way, so the job's update never delays the link.
    for (std::size_t off = 0; off < apk.size(); off += chunk) {
        const std::size_t end = std::min(apk.size(), off + chunk);
        const Status sent = t.send(kWRTE, local, remote, apk.subspan(off, end - off));
        // The chunk's acknowledgement must come within the chunk limit, whatever else arrives,
        // and within what is left of the upload's.
        const auto deadline = std::min(Clock::now() + limits.chunk, uploadDeadline);
        if (off > 0) fraction(off);
        if (sent) {
            out.err = sent;
            return out;
        }
        for (bool acked = false; !acked;) {
            auto m = recvBy(t, deadline);
            if (!m) {
                const bool overall = m.error().is(ErrorKind::Timeout) && deadline == uploadDeadline;
                out.err = overall ? tooSlow(off, apk.size(), uploadTime) : m.error();
                return out;
            }
            if (m->arg1 != local) continue;
            if (m->cmd == kOKAY) {
                acked = true;
            } else if (m->cmd == kWRTE) {
                if (!collect(out.output, m->data, kShellOutputMax)) {
                    t.send(kCLSE, local, remote, {});
                    out.err = tooMuchOutput(kShellOutputMax);
                    return out;
                }
                t.send(kOKAY, local, remote, {});
            } else if (m->cmd == kCLSE) {
                out.err = Error("install stopped: " + trimSpace(out.output));
                return out;
            }
        }
        if (end == apk.size()) fraction(end);
    }
    // The report shares the output cap with what the installer wrote during the upload.
    out =
        drain(t, local, remote, Clock::now() + limits.installResult, std::move(out.output), kShellOutputMax);
    if (!out.err && out.output.find("Success") == std::string::npos)
        out.err = Error(ErrorKind::InstallFailed, trimSpace(out.output));
    return out;
}

}  // namespace zs::adb
