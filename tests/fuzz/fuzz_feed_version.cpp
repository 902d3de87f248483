// The release feed's version.json as the feed client reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "provisioning/feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zs::provisioning;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto latest = parseLatest(body);
    if (latest) {
        if (latest->URL.empty() || latest->SHA256.empty()) __builtin_trap();
        if (latest->VersionName.size() > kMaxVersionNameBytes) __builtin_trap();
        // The descriptor goes to the page as JSON text and its address is rewritten.
        (void)latestJSON(*latest).dump();
        (void)downloadAddress(latest->URL);
    } else if (latest.error().text.size() > kMaxReaderErrorBytes + 200) {
        __builtin_trap();  // error texts do not quote the body at length
    }
    return 0;
}
