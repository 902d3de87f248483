#pragma once
// A byte stream that plays the fuzzer's bytes as everything the TV sends and swallows
// what the computer writes. It never waits: once the bytes run out, every read ends
// with the end of stream, as a TV that hangs up would.
#include <algorithm>
#include <cstring>
#include <span>

#include "adb/internal.hpp"

namespace zs::adb::fuzz {

class ReplayStream final : public ByteStream {
   public:
    explicit ReplayStream(std::span<const std::uint8_t> from) : rest_(from) {}

    Status writeAll(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                    Clock::time_point) override {
        if (closed_) return Error(ErrorKind::Io, "adb: connection closed");
        written += a.size() + b.size();
        return std::nullopt;
    }

    Status readExact(std::span<std::uint8_t> buf, Clock::time_point, std::size_t& got) override {
        got = 0;
        if (closed_) return Error(ErrorKind::Io, "adb: connection closed");
        const std::size_t n = std::min(buf.size(), rest_.size());
        if (n) std::memcpy(buf.data(), rest_.data(), n);
        rest_ = rest_.subspan(n);
        got = n;
        if (n < buf.size()) return Error(ErrorKind::Eof, "adb: unexpected end of stream");
        return std::nullopt;
    }

    void close() override { closed_ = true; }

    std::size_t written = 0;

   private:
    std::span<const std::uint8_t> rest_;
    bool closed_ = false;
};

}  // namespace zs::adb::fuzz
