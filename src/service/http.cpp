/*
 * Looks up and edits headers in a plain list, matching names without regard to case.
 */
#include "service/http.hpp"

#include "common/text.hpp"

namespace zs::service {

const std::string* Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return &v;
    return nullptr;
}

void Response::set(const std::string& name, std::string value) {
    // Drops every spelling first, so setting Content-Type after content-type leaves one entry, now
    // last in the list.
    erase(name);
    headers.emplace_back(name, std::move(value));
}

void Response::erase(std::string_view name) {
    std::erase_if(headers, [&](const auto& kv) { return equalFold(kv.first, name); });
}

const std::string* Response::get(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return &v;
    return nullptr;
}

}  // namespace zs::service
