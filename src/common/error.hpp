#pragma once
// Errors are values: every subsystem returns them, none throws across a boundary.
// The kind lets callers recognise a failure without comparing text; the text is the
// detail that goes with it.
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace zs {

enum class ErrorKind {
    Other,         // anything without a kind of its own; the text says what
    Refused,       // no TCP connection to the ADB port (job code "REFUSED")
    Unauthorized,  // key offered, the TV did not let us in (job code "UNAUTHORIZED")
    Timeout,       // a deadline passed
    Eof,           // the peer closed before the whole thing arrived
    Io,            // any other socket or file error
    Stopped,       // the wait was interrupted: the program is ending or the caller left
    InUse,         // the address or port is held by another program
    // The activation's own failures; the job's error text is made from kind + detail.
    NoInternet,     // the release feed could not be asked ("NO_INTERNET: <detail>")
    InstallFailed,  // the TV's installer did not answer "Success" ("INSTALL_FAILED: <detail>")
    AndroidTooOld,  // API level 1 to 22 ("ANDROID_TOO_OLD")
    StoppedHere,    // the technician stopped this one TV's run ("STOPPED")
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string text;

    Error() = default;
    Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}
    explicit Error(std::string t) : kind(ErrorKind::Other), text(std::move(t)) {}

    bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that return nothing but may fail.
using Status = std::optional<Error>;

inline std::unexpected<Error> fail(ErrorKind k, std::string text) {
    return std::unexpected<Error>(Error(k, std::move(text)));
}
inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace zs
