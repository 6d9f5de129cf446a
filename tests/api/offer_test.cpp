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
  std::string url = "https://example.com/";
  return url + std::string(bytes - url.size(), 'a');
}

TEST(WindowOffer, OfferedAddressesReachThePageOnceAndStartNothing) {
  App app;
  ASSERT_TRUE(app.started()) << app.log();
  EXPECT_EQ(offered(app), json::parse(R"({"urls":[]})"));

  auto r = offer(app, {{"url", "https://example.com/watch?v=1"}, {"startup_id", "x_TIME1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // No window here (the browser fallback): nothing was raised.
  EXPECT_EQ(r.body, "{\"offered\":true,\"raised\":false}\n");
  EXPECT_EQ(app.request("GET", "/api/window/offered").body,
            "{\"urls\":[\"https://example.com/watch?v=1\"]}\n");
  EXPECT_EQ(offered(app)["urls"], json::array());

  // A later offer replaces one not yet taken; many come as one offer, in their order.
  EXPECT_EQ(offer(app, {{"url", "http://example.com/a"}}).status, 200);
  EXPECT_EQ(offer(app, {{"urls", {"http://example.com/b", longAddress(8192)}}}).status, 200);
  EXPECT_EQ(offered(app)["urls"], json({"http://example.com/b", longAddress(8192)}));

  EXPECT_TRUE(
      app.waitForLog("An address was offered to the window: http://example.com/b and 1 more"))
      << app.log();
  EXPECT_EQ(app.request("GET", "/api/jobs").body.find("example.com"), std::string::npos);
  EXPECT_EQ(app.request("GET", "/api/window/offer").status, 405);
  EXPECT_EQ(app.request("POST", "/api/window/offered").status, 405);
}

TEST(WindowOffer, RefusedOffersChangeNothing) {
  App app;
  ASSERT_TRUE(app.started()) << app.log();
  ASSERT_EQ(offer(app, {{"url", "https://example.com/kept"}}).status, 200);

  const std::vector<std::string> refused = {
      "not json",
      "[\"https://example.com/\"]",
      "{}",
      R"({"url":"https://example.com/1","urls":["https://example.com/2"]})",
      R"({"url":7})",
      R"({"url":""})",
      R"({"url":"ftp://example.com/a"})",
      R"x({"url":"javascript:alert(1)"})x",
      R"({"url":"file:///etc/passwd"})",
      R"({"url":"http:///no-host"})",
      json{{"url", longAddress(8193)}}.dump(),
      R"({"urls":[]})",
      R"({"urls":"https://example.com/"})",
      R"({"urls":["https://example.com/","ftp://example.com/"]})",
      json{{"urls", std::vector<std::string>(101, "https://example.com/")}}.dump(),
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
  auto pl = offer(app, {{"url", "ftp://example.com/a"}}, {{"X-App-Language", "pl"}});
  EXPECT_EQ(pl.status, 400);
  EXPECT_EQ(json::parse(pl.body, nullptr, false)["error"],
            "Można dodać tylko adresy http lub https o długości do 8192 bajtów.");

  // The refusals are logged without the whole address.
  EXPECT_TRUE(app.waitForLog("Refused an address offered to the window")) << app.log();
  EXPECT_EQ(app.log().find(longAddress(8193).substr(0, 200)), std::string::npos);
  // The earlier offer is still there, untouched.
  EXPECT_EQ(offered(app)["urls"], json({"https://example.com/kept"}));
}

// The same guard as every other door: another site's page can neither offer nor read.
TEST(WindowOffer, ForeignPagesAreRefused) {
  App app;
  ASSERT_TRUE(app.started()) << app.log();
  auto r = offer(app, {{"url", "https://example.com/evil"}}, {{"Origin", "http://evil.test"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(offer(app, {{"url", "https://example.com/evil"}}, {{"Host", "evil.test"}}).status, 403);
  EXPECT_EQ(offered(app)["urls"], json::array());

  ASSERT_EQ(offer(app, {{"url", "https://example.com/mine"}}).status, 200);
  EXPECT_EQ(app.request("GET", "/api/window/offered", {{"Origin", "http://evil.test"}}).status,
            403);
  // The refused read took nothing.
  EXPECT_EQ(offered(app)["urls"], json({"https://example.com/mine"}));
}

}  // namespace
