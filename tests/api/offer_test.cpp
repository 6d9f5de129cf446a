// Addresses handed to the running instance for its form (a later start opened with a
// quorvel: address): POST /api/window/offer keeps them, GET /api/window/offered gives
// them to the page once. Nothing is downloaded.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/harness.h"

using qtest::App;

namespace {

using json = nlohmann::json;

qtest::HttpResult offer(const App& app, const json& body,
                        std::map<std::string, std::string> headers = {}) {
  headers.emplace("Content-Type", "application/json");
  return app.request("POST", "/api/window/offer", headers, body.dump());
}

json offered(const App& app) {
  auto r = app.request("GET", "/api/window/offered");
  EXPECT_EQ(r.status, 200);
  return json::parse(r.body, nullptr, false);
}

std::string longAddress(std::size_t bytes) {
  std::string url = "http://127.0.0.1:9/";
  return url + std::string(bytes - url.size(), 'a');
}

TEST(WindowOffer, OfferedAddressesReachThePageOnceAndStartNothing) {
  App app;
  ASSERT_TRUE(app.started()) << app.log();
  EXPECT_EQ(offered(app), json::parse(R"({"urls":[]})"));

  auto r = offer(app, {{"url", "http://127.0.0.1:9/watch?v=1"}, {"startup_id", "x_TIME1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // No window here (the browser fallback): nothing was raised.
  EXPECT_EQ(r.body, "{\"offered\":true,\"raised\":false}\n");
  EXPECT_EQ(app.request("GET", "/api/window/offered").body,
            "{\"urls\":[\"http://127.0.0.1:9/watch?v=1\"]}\n");
  EXPECT_EQ(offered(app)["urls"], json::array());

  // A later offer replaces one not yet taken; many come as one offer, in their order.
  EXPECT_EQ(offer(app, {{"url", "http://127.0.0.1:9/a"}}).status, 200);
  EXPECT_EQ(offer(app, {{"urls", {"http://127.0.0.1:9/b", longAddress(8192)}}}).status, 200);
  EXPECT_EQ(offered(app)["urls"], json({"http://127.0.0.1:9/b", longAddress(8192)}));

  EXPECT_TRUE(
      app.waitForLog("An address was offered to the window: http://127.0.0.1:9/b and 1 more"))
      << app.log();
  EXPECT_EQ(app.request("GET", "/api/jobs").body.find("127.0.0.1:9/"), std::string::npos);
  EXPECT_EQ(app.request("GET", "/api/window/offer").status, 405);
  EXPECT_EQ(app.request("POST", "/api/window/offered").status, 405);
}

TEST(WindowOffer, RefusedOffersChangeNothing) {
  App app;
  ASSERT_TRUE(app.started()) << app.log();
  ASSERT_EQ(offer(app, {{"url", "http://127.0.0.1:9/kept"}}).status, 200);

  const std::vector<std::string> refused = {
      "not json",
      "[\"http://127.0.0.1:9/\"]",
      "{}",
      R"({"url":"http://127.0.0.1:9/1","urls":["http://127.0.0.1:9/2"]})",
      R"({"url":7})",
      R"({"url":""})",
      R"({"url":"ftp://127.0.0.1:9/a"})",
      R"x({"url":"javascript:alert(1)"})x",
      R"({"url":"file:///etc/passwd"})",
      R"({"url":"http:/no-host"})",
      json{{"url", longAddress(8193)}}.dump(),
      R"({"urls":[]})",
      R"({"urls":"http://127.0.0.1:9/"})",
      R"({"urls":["http://127.0.0.1:9/","ftp://127.0.0.1:9/"]})",
      json{{"urls", std::vector<std::string>(101, "http://127.0.0.1:9/")}}.dump(),
  };
  for (const auto& body : refused) {
    auto r = app.request("POST", "/api/window/offer", {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 80);
    EXPECT_EQ(
        json::parse(r.body, nullptr, false),
        json({{"error", "Only http or https addresses of at most 8,192 bytes can be added."}}))
        << body.substr(0, 80);
  }
  // In the language the page asks for.
  auto pl = offer(app, {{"url", "ftp://127.0.0.1:9/a"}}, {{"X-App-Language", "pl"}});
  EXPECT_EQ(pl.status, 400);
  EXPECT_EQ(json::parse(pl.body, nullptr, false)["error"],
            "Można dodać tylko adresy http lub https o długości do 8192 bajtów.");

  // The refusals are logged without the whole address.
  EXPECT_TRUE(app.waitForLog("Refused an address offered to the window")) << app.log();
  EXPECT_EQ(app.log().find(longAddress(8193).substr(0, 200)), std::string::npos);
  // The earlier offer is still there, untouched.
  EXPECT_EQ(offered(app)["urls"], json({"http://127.0.0.1:9/kept"}));
}

// The same guard as every other door: another site's page can neither offer nor read.
TEST(WindowOffer, ForeignPagesAreRefused) {
  App app;
  ASSERT_TRUE(app.started()) << app.log();
  auto r = offer(app, {{"url", "http://127.0.0.1:9/evil"}}, {{"Origin", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(offer(app, {{"url", "http://127.0.0.1:9/evil"}}, {{"Host", "127.0.0.1:1"}}).status,
            403);
  EXPECT_EQ(offered(app)["urls"], json::array());

  ASSERT_EQ(offer(app, {{"url", "http://127.0.0.1:9/mine"}}).status, 200);
  EXPECT_EQ(app.request("GET", "/api/window/offered", {{"Origin", "http://127.0.0.1:1"}}).status,
            403);
  // The refused read took nothing.
  EXPECT_EQ(offered(app)["urls"], json({"http://127.0.0.1:9/mine"}));
}

}  // namespace
