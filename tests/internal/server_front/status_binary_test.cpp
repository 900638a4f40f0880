// The landing page's status section as the running service shows it,
// against the fake engine: what the last scrape read, and never a reading
// of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "support/service_fixture.h"

namespace corvath::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class StatusBinaryTest : public FakeEngineServiceTest {
 protected:
  // Every test launches the service and waits for the port before calling this, since a page
  // fetched earlier would find nobody listening.
  std::string Page() {
    auto page = HttpGet(port_, "/");
    EXPECT_EQ(page.status, 200);
    return page.body;
  }
};

TEST_F(StatusBinaryTest, BeforeAnyScrapeThePageSaysSoAndAsksTheEngineNothing) {
  LoadFixtures({"container/options"});
  Launch(CORVATH_FAKE_PODMAN, "engine:\n  mode: fast\n");
  ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  const std::string page = Page();
  EXPECT_THAT(page, HasSubstr("no reading yet"));
  EXPECT_THAT(page, HasSubstr("<td>podman</td><td>fast</td><td><code>tool " CORVATH_FAKE_PODMAN "</code></td>"));
  EXPECT_THAT(page, HasSubstr("<p class=\"version\">Version: 1.0.0</p>"));
  // Until a scrape is recorded the page shows no age or other changing value, so a second fetch
  // must be identical.
  EXPECT_EQ(Page(), page);
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(StatusBinaryTest, AfterAScrapeShowsItsStatesAndTroubleWithoutReadingAgain) {
  LoadFixtures({"container/options", "pod/two_pods", "image/three_images", "network/listing", "volume/listing",
                "system/info"});
  Launch();
  ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  ASSERT_EQ(HttpGet(port_, "/metrics").status, 200);
  // The single scrape sets the baseline. The check for more than zero matters, because equal
  // counts at the end would prove nothing if no engine command had been recorded.
  const auto calls = Calls().size();
  ASSERT_GT(calls, 0u);

  const std::string page = Page();
  EXPECT_THAT(page, Not(HasSubstr("no reading yet")));
  EXPECT_THAT(page, HasSubstr("<td>podman</td><td>sequential</td>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"ok\">succeeded</span>"));
  EXPECT_THAT(page, HasSubstr("<tr><td>running</td><td>2</td></tr>"));
  EXPECT_THAT(page, HasSubstr("<tr><td>exited</td><td>1</td></tr>"));
  EXPECT_THAT(page, HasSubstr("<li><strong>batch</strong> <code>f3f3f3f3f3f3</code>: unhealthy, exited with code 137</li>"));
  // Containers are named only when in trouble; the others appear just as counts in the state
  // table.
  EXPECT_THAT(page, Not(HasSubstr("shop-web-1")));
  for (int i = 0; i < 3; ++i) Page();
  EXPECT_EQ(Calls().size(), calls) << "the landing page ran engine commands";
}

TEST_F(StatusBinaryTest, SeveralEnginesEachWithTheirOwnSuccess) {
  LoadFixtures({"container/options", "pod/two_pods", "image/three_images", "network/listing", "volume/listing",
                "system/info"});
  // The second engine points at a socket in the test's own directory. Its failure must not fail
  // the scrape, which still answers 200 with the readings of local.
  Launch(CORVATH_FAKE_PODMAN, "engines:\n  - name: local\n  - {name: gone, socket: " + dir_ + "/gone.sock}\n");
  ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  ASSERT_EQ(HttpGet(port_, "/metrics").status, 200);
  const std::string page = Page();
  EXPECT_THAT(page, HasSubstr("<td>local</td><td>sequential</td><td><code>tool " CORVATH_FAKE_PODMAN
                              "</code></td><td><span class=\"ok\">succeeded</span>"));
  EXPECT_THAT(page, HasSubstr("<td>gone</td><td>sequential</td><td><code>socket " + dir_ +
                              "/gone.sock</code></td><td><span class=\"failed\">failed</span>"));
  // The failed engine gets no column, so its missing reading cannot pass for zero containers.
  EXPECT_THAT(page, HasSubstr("<tr><th>State</th><th>local</th></tr>"));
  // With several engines configured the entry says which one holds the container; the
  // single-engine page above has no such suffix.
  EXPECT_THAT(page, HasSubstr("<strong>batch</strong> <code>f3f3f3f3f3f3</code> on local: "));
}

}  // namespace
}  // namespace corvath::testsupport
