// How every JSON endpoint answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "net/http.h"

namespace quorvel::api {

// Sets "application/json; charset=utf-8", the status, and the value as one JSON
// document followed by one line break. Objects built as `nlohmann::json` list their
// members in byte order of their names; records built as `ordered_json` keep their
// declaration order. Invalid UTF-8 in texts is replaced, never fatal.
void writeJSON(net::Response& res, unsigned status, const nlohmann::json& value);
void writeJSON(net::Response& res, unsigned status, const nlohmann::ordered_json& value);
// An answer whose JSON text was encoded before (as writeJSON encodes it, line break included).
void writeEncodedJSON(net::Response& res, unsigned status, std::string text);
// The text writeJSON sends for `value`.
std::string encodeJSON(const nlohmann::ordered_json& value);

// The error body: {"error": text}.
void writeError(net::Response& res, unsigned status, std::string_view text);

// The plain-text 405 answer "Method not allowed".
void methodNotAllowed(net::Response& res);

// The member `name` of a JSON object: the exact name, else the last member whose
// name matches without regard to ASCII case (how request bodies are read); null when
// there is none.
const nlohmann::json* jsonMember(const nlohmann::json& object, std::string_view name);

// Reads the first JSON value of `body`; anything after it is not read. False when
// no value can be read.
bool readFirstJSONValue(const std::string& body, nlohmann::json& out);

// A JSON number in its shortest form: whole numbers without a fraction (100, not 100.0).
nlohmann::json jsonNumber(double v);

}  // namespace quorvel::api
