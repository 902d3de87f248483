#pragma once
// The small request/response model that handlers see, independent of the HTTP library.
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace zs::service {

struct Request {
    std::string method;  // as sent, case kept
    std::string target;  // request target as sent
    std::string path;    // path part of the target
    std::string host;    // Host header, or the authority of an absolute target
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;                                          // at most kMaxBodyRead bytes of the body

    // Set by the server: starts watching the connection and returns a token that is
    // stopped when the client closes it before the reply is written.
    std::function<std::stop_token()> watchClose;

    // First value of a header, name matched without regard to case; nullptr when absent.
    const std::string* header(std::string_view name) const;

    // A token stopped when the client goes away before the reply (never stopped when
    // nothing watches the connection). For handlers that run long.
    std::stop_token whenClosed() const { return watchClose ? watchClose() : std::stop_token{}; }
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Replaces every earlier value of the header.
    void set(const std::string& name, std::string value);
    void erase(std::string_view name);
    const std::string* get(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// Requests bodies beyond this are never decoded (handlers see only this much).
inline constexpr std::size_t kMaxBodyRead = 4096;

}  // namespace zs::service
