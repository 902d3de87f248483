#pragma once
// The two reply forms of every API handler.
#include <nlohmann/json.hpp>
#include <string>

#include "service/http.hpp"

namespace zs::service {

// Compact JSON with "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced,
// and a trailing line feed. nlohmann::json keeps keys sorted (map replies);
// ordered_json keeps the order the record was built in.
std::string encodeJSON(const nlohmann::json& v);
std::string encodeJSON(const nlohmann::ordered_json& v);

// Status 200, Content-Type application/json, Cache-Control no-store.
void writeJSON(Response& res, const nlohmann::json& v);
void writeJSON(Response& res, const nlohmann::ordered_json& v);

// Plain-text refusal: the status, text/plain, nosniff, the message and a line feed.
void refuse(Response& res, int status, const std::string& message);

}  // namespace zs::service
