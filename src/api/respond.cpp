/*
 * Turns JSON values into complete HTTP answers and reads values out of request bodies. Both
 * writeJSON overloads share one encoder, and their text goes through writeEncodedJSON, which also
 * accepts text encoded earlier. The reading helpers report failure as null or false.
 */
#include "api/respond.h"

#include <cmath>
#include <sstream>

namespace quorvel::api {

namespace {
template <class J>
std::string encode(const J& value) {
  std::string text = value.dump(-1, ' ', false, J::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

template <class J>
void write(net::Response& res, unsigned status, const J& value) {
  writeEncodedJSON(res, status, encode(value));
}
}  // namespace

void writeEncodedJSON(net::Response& res, unsigned status, std::string text) {
  res.set("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  // Drops parts set earlier, leaving the body as the content.
  res.parts.clear();
  res.body = std::move(text);
}

std::string encodeJSON(const nlohmann::ordered_json& value) { return encode(value); }

void writeJSON(net::Response& res, unsigned status, const nlohmann::json& value) {
  write(res, status, value);
}

void writeJSON(net::Response& res, unsigned status, const nlohmann::ordered_json& value) {
  write(res, status, value);
}

void writeError(net::Response& res, unsigned status, std::string_view text) {
  writeJSON(res, status, nlohmann::json{{"error", std::string(text)}});
}

void methodNotAllowed(net::Response& res) { net::plainError(res, 405, "Method not allowed"); }

const nlohmann::json* jsonMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  const nlohmann::json* found = nullptr;
  // The loop runs on after a match, in key order rather than text order: for {"Name":1,"NAME":2}
  // and "name", "NAME" sorts first, so "Name" wins and gives 1.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) found = &*it;
  }
  return found;
}

bool readFirstJSONValue(const std::string& body, nlohmann::json& out) {
  try {
    std::istringstream in(body);
    in >> out;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

nlohmann::json jsonNumber(double v) {
  // Below 9.0e15 a double holds whole numbers exactly and the cast cannot overflow: 100.0 becomes
  // 100, 2.5 stays as it is. NaN and infinity stay doubles, which dump writes as null.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.0e15) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

}  // namespace quorvel::api
