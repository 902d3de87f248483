// The read-out of a TV through its shell: the fuzzer's bytes, split at NUL bytes, are the
// outputs of the commands in the order they are run. Texts stay within their cap, come
// out as valid UTF-8 and keep every character before the cut; the API level is the plain
// decimal reading or 0, and the record serialises.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "provisioning/device.hpp"

using namespace zs::provisioning;

namespace {

// The reading the API level must agree with: an optional sign, decimal digits only,
// within 64 bits; otherwise 0.
std::int64_t expectedSDK(const std::string& s) {
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size()) return 0;
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return 0;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : v;
}

// The text s as a JSON writer that replaces ill-formed UTF-8 shows it: what a cut text
// must be the start of.
std::string repaired(const std::string& s) {
    const auto shown = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(shown).get<std::string>();
}

// cut is the longest start of whole's repaired text that fits max bytes and ends after a
// whole character: nothing before an ill-formed byte is lost, nothing is split.
bool longestWholeStart(const std::string& whole, const std::string& cut, std::size_t max) {
    const std::string r = repaired(whole);
    if (cut.size() > max || r.compare(0, cut.size(), cut) != 0) return false;
    if (cut.size() == r.size()) return true;
    if ((static_cast<unsigned char>(r[cut.size()]) & 0xC0) == 0x80) return false;
    std::size_t next = cut.size() + 1;
    while (next < r.size() && (static_cast<unsigned char>(r[next]) & 0xC0) == 0x80) ++next;
    return next > max;  // the following character would not have fit
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> outputs;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
        const auto nul = rest.find('\0');
        outputs.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    std::size_t next = 0;
    std::vector<std::string> answered;
    const TV tv = readInfoWith(
        [&](const std::string&) {
            answered.push_back(next < outputs.size() ? outputs[next] : std::string());
            ++next;
            return answered.back();
        },
        "192.168.1.20");
    if (answered.size() < 6 || answered.size() > 7) __builtin_trap();

    const std::string model = zs::trimSpace(answered[0]), maker = zs::trimSpace(answered[1]);
    if (!longestWholeStart(model, tv.Model, kMaxTVFieldBytes)) __builtin_trap();
    if (!longestWholeStart(maker, tv.Maker, kMaxTVFieldBytes)) __builtin_trap();
    if (!longestWholeStart(zs::trimSpace(answered[4]), tv.Serial, kMaxTVFieldBytes)) __builtin_trap();
    if (tv.Name.size() > kMaxTVFieldBytes || tv.VersionName.size() > kMaxTVFieldBytes) __builtin_trap();
    if (tv.SDK != expectedSDK(zs::trimSpace(answered[3]))) __builtin_trap();
    if (tv.Installed != (answered.size() == 7 || (tv.Installed && tv.SDK < 29))) __builtin_trap();
    for (char c : tv.VersionName)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') __builtin_trap();
    (void)tvJSON(tv).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
