// Protocol and log texts under a process locale that is not "C". With a window, GTK
// sets the locale from the environment; these tests set a German one themselves and
// check that no text the application sends or logs follows it.
#include "base/c_locale.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <system_error>

#include "api/job_json.h"
#include "api/respond.h"
#include "base/log.h"
#include "media/ytdlp_run.h"
#include "net/conditional.h"
#include "net/http_date.h"
#include "net/server.h"
#include "registry/registry.h"
#include "storage/retention.h"

namespace quorvel {
namespace {

using namespace std::chrono;

// Wednesday, 16 December 2026, 10:20:30 UTC: "Mi" and "Dez" in German.
const sys_seconds kWednesday = sys_days{2026y / December / 16} + 10h + 20min + 30s;

// Each test body runs between SetUp, which switches the whole process to German, and TearDown,
// which puts the earlier locale back. The locale is shared by the whole process, so a test that
// left it changed would alter the number and date texts of whatever runs next.
class GermanLocale : public testing::Test {
 protected:
  void SetUp() override {
    // With a null second argument setlocale only reports the current setting. The text it points
    // to may be overwritten by the next setlocale call, so it is copied here, before the switch.
    // TearDown runs even when an assertion below fails, and it needs this value.
    saved_ = std::setlocale(LC_ALL, nullptr);
    // Not a skip: without the locale these tests would prove nothing.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the locale de_DE.UTF-8 is missing: scripts/setup.sh generates it";
    // The locale is really in force: the C library's own forms turn German.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    ASSERT_STREQ(buf, "1,5");
    std::time_t t = system_clock::to_time_t(kWednesday);
    // gmtime_r keeps the machine's time zone out of the check, so the day is Wednesday everywhere.
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a %b", &tm);
    ASSERT_STREQ(buf, "Mi Dez");
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(GermanLocale, HttpDatesStayEnglish) {
  EXPECT_EQ(net::formatHttpDate(kWednesday), "Wed, 16 Dec 2026 10:20:30 GMT");
  EXPECT_EQ(net::parseHttpDate("Wed, 16 Dec 2026 10:20:30 GMT"), kWednesday);
  // The older form with the full day name and a two-digit year must parse too: 26 is read as 2026.
  EXPECT_EQ(net::parseHttpDate("Wednesday, 16-Dec-26 10:20:30 GMT"), kWednesday);
  boost::beast::http::fields headers;
  headers.insert("If-Modified-Since", "Wed, 16 Dec 2026 10:20:30 GMT");
  // The header names the very second of the last change, so nothing is newer and the answer is
  // notModified. A date misread under the German locale would lose that match.
  EXPECT_EQ(net::evaluateConditionals("GET", headers, kWednesday).outcome,
            net::Conditional::notModified);
}

// The Date header of a real answer from the server.
TEST_F(GermanLocale, ServerDateHeader) {
  net::HttpServer server{httpServerConfig{}};
  // Port 0 lets the system pick a free port, which server.port() gives back for the connect below.
  // A true result from listen means an error.
  ASSERT_FALSE(server.listen("127.0.0.1", 0));
  server.start([](net::Request&, net::Response& res) { res.body = "ok"; }, {}, 1);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // A read that gets nothing for five seconds fails, so a silent server ends the loop below
  // instead of hanging the test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // "Connection: close" makes the server end the connection after its answer. The read loop relies
  // on that end, since it does not look at any length.
  const std::string ask = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(answer, m, std::regex("\r\nDate: ([^\r]*)\r\n"))) << answer;
  const std::string date = m[1];
  // Only the English names are listed, so a date such as "Mi, 16 Dez 2026" would not match.
  EXPECT_TRUE(std::regex_match(
      date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                       "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << date;
  auto parsed = net::parseHttpDate(date);
  ASSERT_TRUE(parsed) << date;
  // The header has whole seconds, so the clock is cut to seconds as well. The difference is taken
  // without its sign and may be up to five minutes.
  EXPECT_LT(abs(floor<seconds>(system_clock::now()) - *parsed), minutes(5)) << date;
}

TEST_F(GermanLocale, StorageTimeAndLogTexts) {
  constexpr std::int64_t kMiB = 1 << 20, kGiB = 1 << 30;
  EXPECT_EQ(humanizeBytes(kGiB + kGiB / 2), "1.5 GB");
  EXPECT_EQ(humanizeBytes(kMiB + kMiB / 2), "1.5 MB");
  // 1.25 lies exactly between 1.2 and 1.3 and is exact in binary, so rounding to one decimal takes
  // the even digit: 1.2.
  EXPECT_EQ(humanizeBytes(kGiB + kGiB / 4), "1.2 GB");
  EXPECT_EQ(humanizeBytes(2 * kGiB), "2 GB");

  // Only the shape is compared, because the hour, and even the day, depend on the machine's time
  // zone.
  EXPECT_TRUE(std::regex_match(localTimeText(1797416430),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
      << localTimeText(1797416430);

  testing::internal::CaptureStderr();
  logLine("Warning: a line");
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      line, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Warning: a line\n")))
      << line;
}

TEST_F(GermanLocale, SystemErrorTexts) {
  EXPECT_EQ(systemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errorCodeText(std::error_code(ENOENT, std::system_category())),
            "No such file or directory");
  // This code belongs to the generic category, the one above to the system category, so both
  // routes to a text are covered.
  EXPECT_EQ(errorCodeText(std::make_error_code(std::errc::resource_unavailable_try_again)),
            "Resource temporarily unavailable");
  EXPECT_EQ(errorCodeText(boost::system::error_code(EADDRINUSE, boost::system::system_category())),
            "Address already in use");
  // The loader's texts have no "_l" form: they follow the thread's locale.
  ASSERT_EQ(::dlopen("/nonexistent/quorvel-module.so", RTLD_NOW), nullptr);
  std::string why;
  {
    CLocaleScope english;
    // The call must come while the scope object lives, and the text is copied out before it ends.
    // dlerror returns null when no error is pending; the failed dlopen above makes sure there is
    // one.
    why = ::dlerror();
  }
  EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
}

TEST_F(GermanLocale, JsonNumbers) {
  EXPECT_EQ(api::jsonNumber(1.5).dump(), "1.5");
  EXPECT_EQ(nlohmann::json::parse("[2.25]")[0].get<double>(), 2.25);
  EXPECT_EQ(parseFloat64("12.5"), 12.5);  // yt-dlp's progress
  job j;
  // 12.5 is exact in binary, so the text has no rounding digits. A decimal comma would give
  // "progress":12,5, which is not valid JSON.
  j.Progress = 12.5;
  EXPECT_NE(api::encodeJSON(api::jobJSON(j)).find("\"progress\":12.5"), std::string::npos)
      << api::encodeJSON(api::jobJSON(j));
}

}  // namespace
}  // namespace quorvel
