// The landing page as a browser shows it: headless Chromium loads the page
// of a corvath that reads the real engine, before and after a scrape, and
// takes its picture. Chromium's own DOM dump and picture need scripts on, so
// that the page needs none is seen in its DOM.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "real_engine.h"

namespace corvath::realtest {
namespace {

// Chromium from CORVATH_CHROMIUM, else the first on PATH.
std::string FindChromium() {
  if (const char* set = std::getenv("CORVATH_CHROMIUM"); set && *set) return set;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t from = 0; from <= dirs.size();) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = dirs.substr(from, to - from) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    from = to + 1;
  }
  return "";
}

// A headless run that leaves the machine's closed network alone; the
// sandbox cannot work as root, and only then is it switched off.
CommandResult Chromium(const std::string& chromium, const std::string& profile, std::vector<std::string> what) {
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-quic",
                                   "--hide-scrollbars",
                                   "--virtual-time-budget=3000",
                                   "--user-data-dir=" + profile};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), what.begin(), what.end());
  return RunCommand(chromium, args, 120s);
}

uint32_t BigEndian32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(bytes[at + k]);
  return v;
}

TEST(RealLandingPage, ChromiumShowsTheLastReading) {
  REQUIRE_REAL_ENGINE();
  const std::string chromium = FindChromium();
  ASSERT_FALSE(chromium.empty()) << "no chromium on PATH (scripts/install-deps installs it)";
  const std::string dir = testsupport::MakeTempDir();

  Corvath corvath(RealEngine::Get().Wrapper(), "info", "engine:\n  mode: fast\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(corvath.Port()) + "/";

  auto before = Chromium(chromium, dir + "/profile-before", {"--dump-dom", url});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_NE(before.out.find("no reading yet"), std::string::npos) << before.out;
  EXPECT_NE(before.out.find("<td>fast</td>"), std::string::npos) << before.out;

  ASSERT_EQ(corvath.Scrape().status, 200) << corvath.Diagnostics();
  auto after = Chromium(chromium, dir + "/profile-after", {"--dump-dom", url});
  ASSERT_EQ(after.status, 0) << after.err;
  const std::string& dom = after.out;
  EXPECT_EQ(dom.find("no reading yet"), std::string::npos) << dom;
  // The documented page around the section, as the browser built it.
  for (const std::string want :
       {"<h1>corvath</h1>", "<a href=\"/metrics\">Metrics</a>", "<a href=\"/healthz\">Health Check</a>",
        "<p class=\"version\">Version: 1.0.0</p>", "<span class=\"ok\">succeeded</span>",
        "<tr><td>running</td>", "<tr><td>exited</td>", "<strong>failed</strong>", ": exited with code 3</li>"}) {
    EXPECT_NE(dom.find(want), std::string::npos) << "missing " << want << "\n" << dom;
  }
  EXPECT_EQ(dom.find("<script"), std::string::npos);

  const std::string png = dir + "/landing-page.png";
  auto shot = Chromium(chromium, dir + "/profile-shot", {"--window-size=1280,1400", "--screenshot=" + png, url});
  ASSERT_EQ(shot.status, 0) << shot.err;
  const std::string bytes = testsupport::ReadFile(png);
  ASSERT_GT(bytes.size(), 24u) << "chromium wrote no picture";
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian32(bytes, 16), 1280u);
  EXPECT_EQ(BigEndian32(bytes, 20), 1400u);
  // A page of colour and text, not a blank one: a blank picture of this size
  // compresses to a few kilobytes.
  EXPECT_GT(bytes.size(), 50u * 1024);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace corvath::realtest
