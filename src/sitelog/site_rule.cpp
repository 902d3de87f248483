// The site rule and the serial-number test: pure functions over the texts a TV reports.
#include <boost/asio/ip/address_v4.hpp>
#include <string>

#include "common/text.hpp"
#include "sitelog/sitelog.hpp"

namespace zs::sitelog {

std::optional<SiteName> siteName(std::string_view hotel, std::string_view typed, std::string_view address,
                                 int prefix) {
    if (std::string h = cutUtf8(trimSpace(hotel), kMaxFieldBytes); !h.empty())
        return SiteName{std::move(h), Naming::Hotel};
    if (std::string t = cutUtf8(trimSpace(typed), kMaxFieldBytes); !t.empty())
        return SiteName{std::move(t), Naming::Typed};
    if (prefix < 0 || prefix > 32) return std::nullopt;
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address_v4(std::string(address), ec);
    if (ec) return std::nullopt;
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    const auto net = boost::asio::ip::address_v4(ip.to_uint() & mask);
    return SiteName{"network " + net.to_string() + "/" + std::to_string(prefix), Naming::Network};
}

bool usableSerial(std::string_view serial) {
    const std::string s = trimSpace(serial);
    return !s.empty() && !equalFold(s, "unknown") && !equalFold(s, "0123456789ABCDEF");
}

}  // namespace zs::sitelog
