#include "proc/guardian.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fake_tools.h"
#include "proc/process.h"

namespace quorvel {
namespace {

using testutil::fixtureTool;
using testutil::ScopedEnv;
using testutil::TempDir;

// ---- a stand-in application ----
// When this test binary is started with QUORVEL_STANDIN_CHILD naming a program, it
// never reaches the tests: it starts that program as the application would, waits for
// its first line of output, prints "ready" and sleeps until it is killed.
const bool runningAsStandIn = [] {
  const char* program = std::getenv("QUORVEL_STANDIN_CHILD");
  if (program == nullptr || *program == '\0') return false;
  auto* child = new childProcess({program, {}, "", childStream::pipe, childStream::discard});
  if (!child->start().empty()) std::_Exit(2);
  char c;
  while (::read(child->stdoutFD(), &c, 1) == 1 && c != '\n') {
  }
  if (::write(1, "ready\n", 6) != 6) std::_Exit(3);
  for (;;) ::pause();
}();

// The application is killed outright while a child (and the child's own child) runs:
// neither may outlive it.
TEST(Guardian, ChildrenDieWithTheApplication) {
  TempDir dir;
  ScopedEnv program("QUORVEL_STANDIN_CHILD", fixtureTool("hang"));
  ScopedEnv pids("FAKE_PIDS", dir.file("pids"));
  childProcess app({"/proc/self/exe", {}, "", childStream::pipe, childStream::discard});
  ASSERT_EQ(app.start(), "");
  std::string line;
  char c;
  while (::read(app.stdoutFD(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line, "ready");
  auto [child, grandchild] = testutil::readPids(dir.file("pids"));
  ASSERT_GT(child, 0);
  EXPECT_FALSE(testutil::processGone(child));
  EXPECT_FALSE(testutil::processGone(grandchild));

  app.kill();
  EXPECT_EQ(describeExit(app.wait()), "signal: killed");
  EXPECT_TRUE(testutil::eventually([&] { return testutil::processGone(child); }));
  EXPECT_TRUE(testutil::eventually([&] { return testutil::processGone(grandchild); }));
}

}  // namespace
}  // namespace quorvel
