#include "api/respond.h"

#include <cmath>

namespace quorvel::api {

namespace {
template <class J>
void write(net::Response& res, unsigned status, const J& value) {
  res.set("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.parts.clear();
  res.body = value.dump(-1, ' ', false, J::error_handler_t::replace);
  res.body.push_back('\n');
}
}  // namespace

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

nlohmann::json jsonNumber(double v) {
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.0e15) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

}  // namespace quorvel::api
