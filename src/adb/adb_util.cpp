// Small pure helpers shared by the ADB client and its callers.
#include "adb/adb.hpp"

namespace zs::adb {

std::uint32_t checksum(std::span<const std::uint8_t> payload) {
    std::uint32_t sum = 0;
    for (std::uint8_t b : payload) sum += b;
    return sum;
}

}  // namespace zs::adb
