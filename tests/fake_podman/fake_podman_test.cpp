// The fake engine is what every collector test trusts to record argv and to
// answer from fixtures; a fault here would make those tests lie.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace corvath::testsupport {
namespace {

// Each test gets its own directory for both its fixtures and calls.log, so calls made by one test
// do not show up in another.
class FakePodmanTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The name is the arguments joined by '_' plus a suffix: "ps -a" would be answered from
  // ps_-a.out.
  void Fixture(const std::string& name, const std::string& content) { WriteFile(dir_ + "/" + name, content); }

  std::unique_ptr<Process> Start(const std::vector<std::string>& args) {
    return Process::Start(CORVATH_FAKE_PODMAN, args, {"FAKE_PODMAN_DIR=" + dir_});
  }

  // Call it after Wait on the processes concerned; one that is still starting may not have logged
  // its line yet.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ + "/calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
};

TEST_F(FakePodmanTest, AnswersFromTheLongestMatchingKey) {
  Fixture("ps_-a_--format_json.out", "[{\"Id\":\"abc\"}]\n");
  Fixture("inspect.out", "generic\n");
  Fixture("inspect_special.out", "special\n");
  Fixture("inspect_broken.err", "Error: no such container\n");
  Fixture("inspect_broken.exit", "125\n");
  Fixture("stats.exit", "2");

  // Trailing arguments are dropped but none are added, so "ps -a" does not find the longer ps key.
  // "inspect special extra" looks like a batch, but its fixture is not JSON, so the longest-key
  // rule applies. An exit file alone, as for stats, gives a silent failure.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"ps", "-a", "--format", "json"}, "[{\"Id\":\"abc\"}]\n", "", 0},
      {{"inspect", "anything"}, "generic\n", "", 0},
      {{"inspect", "special"}, "special\n", "", 0},
      {{"inspect", "special", "extra"}, "special\n", "", 0},
      {{"inspect", "broken"}, "", "Error: no such container\n", 125},
      {{"stats", "--no-stream"}, "", "", 2},
      {{"version"}, "", "fake podman: no fixture for version\n", 125},
      {{"ps", "-a"}, "", "fake podman: no fixture for ps -a\n", 125},
  };
  for (const auto& c : cases) {
    auto p = Start(c.args);
    auto status = p->Wait();
    SCOPED_TRACE(c.args.front() + " ... (" + std::to_string(c.args.size()) + " args)");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(p->Stdout(), c.out);
    EXPECT_EQ(p->Stderr(), c.err);
  }
  auto calls = Calls();
  // Calls without a fixture count too, because the line is logged before the lookup. Waiting for
  // each process in turn makes the order match the table.
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0], "ps -a --format json");
  EXPECT_EQ(calls[3], "inspect special extra");
  EXPECT_EQ(calls[6], "version");
}

TEST_F(FakePodmanTest, OutputIsVerbatimEvenWithoutTrailingNewline) {
  // 3 MiB is far more than a pipe usually holds, so the output must be drained while the tool is
  // still writing.
  std::string big(3 << 20, 'x');
  big += "\r\n\x01end";
  Fixture("image_ls.out", big);
  auto p = Start({"image", "ls"});
  ASSERT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stdout(), big);
}

TEST_F(FakePodmanTest, SleepsTheFractionBeforeAnswering) {
  Fixture("info.sleep", "0.4\n");
  Fixture("info.out", "ok");
  auto start = std::chrono::steady_clock::now();
  auto p = Start({"info"});
  ASSERT_EQ(p->Wait(), 0);
  // Only a lower bound, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(p->Stdout(), "ok");
}

TEST_F(FakePodmanTest, ConcurrentCallsLogWholeLines) {
  Fixture("inspect.out", "{}");
  std::vector<std::unique_ptr<Process>> procs;
  std::set<std::string> expected;
  for (int i = 0; i < 24; ++i) {
    // Forty equal letters and the number make each ID distinct, so a line mixed from two calls
    // would not be in the expected set.
    std::string id = std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i);
    expected.insert("inspect " + id);
    procs.push_back(Start({"inspect", id}));
  }
  for (auto& p : procs) ASSERT_EQ(p->Wait(), 0);
  auto calls = Calls();
  // Compared as sets because the processes may log in any order; the size check then catches
  // duplicates that a set would hide.
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()), expected);
  EXPECT_EQ(calls.size(), expected.size());
}

TEST_F(FakePodmanTest, RefusesToRunWithoutItsDirectory) {
  // An empty value is treated like an unset one and is refused before anything is logged or looked
  // up.
  auto p = Process::Start(CORVATH_FAKE_PODMAN, {"ps"}, {"FAKE_PODMAN_DIR="});
  EXPECT_EQ(p->Wait(), 125);
  EXPECT_NE(p->Stderr().find("FAKE_PODMAN_DIR"), std::string::npos);
}

}  // namespace
}  // namespace corvath::testsupport
