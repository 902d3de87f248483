#include "common/http_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <new>

namespace zs::http {
namespace {

struct CurlFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
    CURL* curl = nullptr;
    BodySink* sink = nullptr;
    const std::stop_token* stop = nullptr;
    bool started = false;
    bool cut = false;
    bool stopped = false;
    bool noMemory = false;  // the sink threw std::bad_alloc
    bool threw = false;     // the sink threw anything else
};

bool begin(Transfer& t) {
    t.started = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return t.sink->start(status, static_cast<std::int64_t>(length));
}

size_t onData(char* p, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    const size_t len = size * n;
    bool more = false;
    // No exception may cross libcurl: a sink that throws (memory ran out while the body
    // was kept) ends the transfer, which then fails.
    try {
        more = (t.started || begin(t)) && t.sink->data(std::string_view(p, len));
    } catch (const std::bad_alloc&) {
        t.noMemory = true;
    } catch (...) {
        t.threw = true;
    }
    if (!more) {
        t.cut = true;
        return len == 0 ? 1 : 0;  // a short count ends the transfer here
    }
    return len;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(ud);
    if (t.stop->stop_requested()) {
        t.stopped = true;
        return 1;
    }
    return 0;
}

// Keeps whatever fits; a body that goes on is cut at max.
class TextSink final : public BodySink {
   public:
    explicit TextSink(std::size_t max) : max_(max) {}
    bool start(long, std::int64_t) override { return true; }
    bool data(std::string_view piece) override {
        const std::size_t room = max_ - text.body.size();
        if (piece.size() > room) {
            text.body.append(piece.substr(0, room));
            return false;
        }
        text.body.append(piece);
        // Once max bytes are in hand nothing more is read: a peer that declared a longer
        // body and then stalls is not waited for.
        return text.body.size() < max_;
    }
    Text text;

   private:
    std::size_t max_;
};

}  // namespace

void globalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

namespace {

// The request itself: address, method, headers, limits, redirects, proxy and TLS roots.
// headers must outlive the transfer.
void setRequest(CURL* c, const std::string& url, const GetOptions& opts, curl_slist* headers) {
    const char* protocols = opts.https ? "https" : "http";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (opts.postBody) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, opts.postBody->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(opts.postBody->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.limit.count()));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    if (opts.maxRedirects > 0) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, opts.maxRedirects);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    }
    if (opts.noProxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (opts.bufferSize > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, opts.bufferSize);
    if (opts.lowSpeedBytes > 0 && opts.lowSpeedTime.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, opts.lowSpeedBytes);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts.lowSpeedTime.count()));
    }
    if (!opts.https) return;
    if (opts.caFile && !opts.caFile->empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, opts.caFile->c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    } else {
        // The platform's roots. The Windows build's libcurl (Schannel) uses the Windows
        // store anyway; an OpenSSL-based one needs NATIVE_CA to find it. Revocation is
        // checked where the answer can be had, as browsers do, so a hotel network that
        // blocks the revocation servers does not look like "no internet".
        curl_easy_setopt(c, CURLOPT_SSL_OPTIONS,
                         static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
    }
}

std::unique_ptr<curl_slist, SlistFree> headerList(const std::vector<std::string>& lines) {
    std::unique_ptr<curl_slist, SlistFree> list;
    for (const auto& line : lines) {
        curl_slist* more = curl_slist_append(list.get(), line.c_str());
        if (!more) break;
        (void)list.release();
        list.reset(more);
    }
    return list;
}

}  // namespace

GetResult get(const std::string& url, const GetOptions& opts, BodySink& sink, const std::stop_token& stop) {
    GetResult out;
    std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
    if (!h) {
        out.err = Error(ErrorKind::Io, "http client could not be created");
        return out;
    }
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t{c, &sink, &stop};
    auto headers = headerList(opts.headers);
    setRequest(c, url, opts, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (stop.stop_possible()) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    out.cut = t.cut;
    if (t.stopped) {
        out.err = Error(ErrorKind::Stopped, "stopped");
    } else if (t.noMemory || t.threw) {
        // Texts short enough to need no memory of their own.
        out.err = Error(ErrorKind::Io, t.noMemory ? "out of memory" : "body not kept");
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && opts.https) {
        out.err = Error(ErrorKind::Io, "refused an address that is not https://");
    } else if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
        out.err = Error(ErrorKind::Io, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    return out;
}

Result<Text> getText(const std::string& url, const GetOptions& opts, std::size_t max,
                     const std::stop_token& stop) {
    TextSink sink(max);
    GetResult r = get(url, opts, sink, stop);
    if (r.err) return std::unexpected(*r.err);
    sink.text.status = r.status;
    sink.text.cut = r.cut;
    return std::move(sink.text);
}

}  // namespace zs::http
