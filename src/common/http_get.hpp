#pragma once
// The one HTTP GET over libcurl: an overall time limit, optional redirects, HTTP only or
// HTTPS only, and a body handed piece by piece to a sink that may stop it. Used for
// the TV app's info endpoint and the release feed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zs::http {

struct GetOptions {
    std::chrono::milliseconds limit{10000};  // the whole request, body included
    // https:// only, for the request and every redirect (a plain-HTTP hop could be answered by
    // anyone on the way); false: http:// only.
    bool https = false;
    long maxRedirects = 0;  // 0: a redirect is the answer itself
    bool noProxy = false;   // ignore proxies from the environment
    // TLS roots: nullopt or "" use the platform's; a path trusts that PEM file instead.
    std::optional<std::string> caFile;
    long bufferSize = 0;                  // 0: libcurl's default
    std::vector<std::string> headers;     // extra request headers, "Name: value"
    std::optional<std::string> postBody;  // a POST with this body instead of a GET
    // A transfer slower than lowSpeedBytes per second for lowSpeedTime ends with an
    // error (kind Io). lowSpeedBytes 0: no such cut-off.
    long lowSpeedBytes = 0;
    std::chrono::seconds lowSpeedTime{0};
};

// Receives the body. start() runs once before the first piece, with the final status
// and the declared length (-1 when none); data() gets each piece. Either returns false
// to end the transfer there (not a failure of the transfer: the result says cut). One
// that throws ends it as a failure: "out of memory" for std::bad_alloc, else "body not
// kept" (kind Io), and the exception goes no further (it would cross libcurl).
class BodySink {
   public:
    virtual ~BodySink() = default;
    virtual bool start(long status, std::int64_t length) = 0;
    virtual bool data(std::string_view piece) = 0;
};

struct GetResult {
    long status = 0;   // the final status, 0 when no answer came
    bool cut = false;  // the sink ended the transfer
    Status err;        // a transport failure (kind Io, libcurl's text); empty when cut
};

// Runs one GET to its end on the calling thread. A stop request ends it at libcurl's next
// progress call, within about a second (kind Stopped).
GetResult get(const std::string& url, const GetOptions& opts, BodySink& sink,
              const std::stop_token& stop = {});

// The first max bytes of the body; a longer body is cut there (not an error).
struct Text {
    long status = 0;
    std::string body;
    bool cut = false;
};
Result<Text> getText(const std::string& url, const GetOptions& opts, std::size_t max,
                     const std::stop_token& stop = {});

// libcurl's process-wide start; App::run calls it once before any thread starts.
void globalInit();

}  // namespace zs::http
