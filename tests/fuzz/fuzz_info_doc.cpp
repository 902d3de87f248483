// The TV app's info document as a sweep receives it: qualification, the JSON value and
// the record the page gets, for any body of up to the judged size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "discovery/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zs::discovery;
    if (size > kInfoMaxBody) return -1;  // the sweep never reads more than this
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto cleaned = cleanJSONText(body);
    // Valid text stays as it is.
    if (parseInfo(body) && cleanJSONText(cleaned) != cleaned) __builtin_trap();
    if (auto doc = qualifiedInfo(200, std::string(body))) {
        Found f{"192.168.1.20", true, std::move(doc)};
        // The record is sent to the page as JSON text: it must serialise.
        (void)toJSON(f).dump();
    }
    return 0;
}
