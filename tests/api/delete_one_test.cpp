// Deleting one downloaded file (DELETE /api/files/{name}) and removing one finished job
// (POST /api/jobs/{id}/remove), against the running application (see jobs_fixture.h).
#include <signal.h>

#include "api/jobs_fixture.h"

namespace {

using quorvel::api::kFileNotFound;
using quorvel::api::kJobNotFound;
using quorvel::api::kJobStillActive;

class DeleteOne : public Jobs {};

TEST_F(DeleteOne, AFileGoesByItsNameAndNothingOutsideTheListCanBeDeleted) {
  start();
  const std::string dl = app->downloadDir();
  // The names cover a space and '#', which have to be escaped in a URL, and a letter outside
  // ASCII. Without the escape, '#' would begin a fragment.
  for (const char* n : {"a b#1.mp4", "keep.mp3", "Zoë.mp4"}) qtest::writeFile(dl + "/" + n, n);
  qtest::writeFile(dl + "/cookies/default.txt", "secret");
  qtest::writeFile(dl + "/.tmp/4242/part.mp4", "work");
  qtest::writeFile(dl + "/sub/clip.mp4", "sub");
  qtest::writeFile(dl + "/..notes.mp4", "dots");
  // The link itself lies in the download folder, but it leads into the cookies folder, so a check
  // of the name alone would let it through.
  fs::create_symlink(dl + "/cookies/default.txt", dl + "/to-cookies.txt");

  // The cases run in this order and build on each other: the first deletes "a b#1.mp4" with 200,
  // and the third asks for the same name again and gets 404.
  struct Case {
    std::string method, target, lang;
    int status;
    std::string body;
  } const cases[] = {
      {"DELETE", "/api/files/a%20b%231.mp4", "en", 200, "{\"deleted\":1}\n"},
      {"DELETE", "/api/files/Zo%C3%AB.mp4", "pl", 200, "{\"deleted\":1}\n"},
      // Gone already, never there, or not a downloaded file: the same refusal.
      {"DELETE", "/api/files/a%20b%231.mp4", "de", 404, errorBody("de", kFileNotFound)},
      {"DELETE", "/api/files/missing.mp4", "es", 404, errorBody("es", kFileNotFound)},
      {"DELETE", "/api/files/cookies/default.txt", "en", 404, errorBody("en", kFileNotFound)},
      {"DELETE", "/api/files/to-cookies.txt", "en", 404, errorBody("en", kFileNotFound)},
      {"DELETE", "/api/files/.tmp/4242/part.mp4", "en", 404, errorBody("en", kFileNotFound)},
      {"DELETE", "/api/files/..notes.mp4", "en", 404, errorBody("en", kFileNotFound)},
      {"DELETE", "/api/files/sub", "en", 404, errorBody("en", kFileNotFound)},
      {"DELETE", "/api/files/", "en", 404, errorBody("en", kFileNotFound)},
      // Other methods below /api/files/ find nothing, as before the delete was there.
      {"GET", "/api/files/keep.mp3", "en", 404, "404 page not found\n"},
      {"POST", "/api/files/keep.mp3", "en", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto r = app->request(c.method, c.target, {{"X-App-Language", c.lang}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // keep.mp3 is still there after the GET and the POST on its address, and the refused link and
  // dot file remain too.
  EXPECT_EQ(filesIn(dl), (std::set<std::string>{"keep.mp3", "to-cookies.txt", "..notes.mp4"}));
  // The contents are compared, not just the presence, so that a file emptied by a refused delete
  // would be noticed.
  EXPECT_EQ(qtest::readFile(dl + "/cookies/default.txt"), "secret");
  EXPECT_EQ(qtest::readFile(dl + "/.tmp/4242/part.mp4"), "work");
  EXPECT_EQ(qtest::readFile(dl + "/sub/clip.mp4"), "sub");
  EXPECT_EQ(qtest::readFile(dl + "/..notes.mp4"), "dots");
  // A file in a sub-folder goes by its path, as it is fetched.
  EXPECT_EQ(app->request("DELETE", "/api/files/sub/clip.mp4").status, 200);
  EXPECT_FALSE(fs::exists(dl + "/sub/clip.mp4"));
}

TEST_F(DeleteOne, OnlyAFinishedJobIsRemovedAndTheOthersStay) {
  // With a single slot, the hanging job keeps the next one in the queue for as long as the test
  // needs it there. The job that is to finish has to come first, or it would never get the slot.
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string done = postURL(fakeURL("ok", unique("Done")));
  waitStatus(done, "done");
  const std::string running = postURL(fakeURL("hang", unique("Running")));
  waitStatus(running, "downloading");
  const std::string queued = postURL(fakeURL("ok", unique("Queued")));

  // The order matters again. Both 405 cases come before the removal and must leave the finished
  // job alone, or the 200 after them would turn into a 404. The last case shows that a second
  // removal finds nothing.
  struct Case {
    std::string method, target, lang;
    int status;
    std::string body;
  } const cases[] = {
      {"POST", "/api/jobs/" + running + "/remove", "pl", 409, errorBody("pl", kJobStillActive)},
      {"POST", "/api/jobs/" + queued + "/remove", "de", 409, errorBody("de", kJobStillActive)},
      {"POST", "/api/jobs/0000000000/remove", "es", 404, errorBody("es", kJobNotFound)},
      {"GET", "/api/jobs/" + done + "/remove", "en", 405, "Method not allowed\n"},
      {"DELETE", "/api/jobs/" + done, "en", 405, "Method not allowed\n"},
      {"POST", "/api/jobs/" + done + "/remove", "en", 200, "{\"ok\":true}\n"},
      {"POST", "/api/jobs/" + done + "/remove", "en", 404, errorBody("en", kJobNotFound)},
  };
  for (const Case& c : cases) {
    auto r = app->request(c.method, c.target, {{"X-App-Language", c.lang}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // A set, so that the order of the list does not matter.
  std::set<std::string> listed;
  for (const auto& j : jobs()) listed.insert(j["id"]);
  EXPECT_EQ(listed, (std::set<std::string>{running, queued}));

  // Removed for good: the history does not bring it back.
  app->request("POST", "/api/jobs/" + running + "/cancel");
  waitStatus(running, "cancelled");
  // The old App is kept because the new one is built from it and shares its home folder, where the
  // history has to survive.
  std::unique_ptr<App> old = std::move(app);
  // SIGTERM lets the application shut down by itself, unlike App::kill. Waiting for its exit keeps
  // two instances from working in the same home folder at once.
  ASSERT_EQ(::kill(old->pid(), SIGTERM), 0);
  ASSERT_TRUE(old->waitForExit());
  app = std::make_unique<App>(*old, std::map<std::string, std::string>{});
  ASSERT_TRUE(app->started()) << app->log();
  // The two other jobs have to come back, which shows that the history was read. Otherwise an
  // empty list would pass the check below without proving anything.
  ASSERT_EQ(jobs().size(), 2u);
  for (const auto& j : jobs()) EXPECT_NE(j["id"], done);
}

}  // namespace
