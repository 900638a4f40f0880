/*
 * Checks the way from network records to the podman_network_info samples, through a fake engine
 * tool and on records held in memory. The fixture tests run CollectWithError into a sink and
 * compare samples, tool calls and log lines. The others hand records to CollectFrom, or build a
 * collector on a ready Status to look at its descriptions. Expected samples are text lines
 * compared in order.
 */
#include "internal/metrics/collectors/network/network.h"

#include <absl/time/time.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/memory_engine.h"

namespace corvath::metrics::network {
namespace {

using testsupport::SampleLines;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The collector on the engine tool, the fake one here: the command it runs
// and the whole way from its output to samples and log lines.
using NetworkCollectorTest = testsupport::EngineCollectorTest<&NewCollector>;

TEST_F(NetworkCollectorTest, ReportsEveryNetwork) {
  engine.Load(CORVATH_FIXTURES "/network/listing");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  EXPECT_THAT(SampleLines(sink.samples),
              ElementsAre(R"(podman_network_info{driver="bridge",id="2f259bab93aa",interface="podman0",labels="",name="podman"} 1)",
                          R"(podman_network_info{driver="bridge",id="c0ffee000000",interface="podman1",labels="",name="backend"} 1)"));
  // Exactly one run of the tool is allowed for a collection.
  EXPECT_THAT(engine.Calls(), ElementsAre("network ls --format json"));
  EXPECT_THAT(log.Lines(), ElementsAre("level=debug msg=\"Successfully parsed network data\" networks_count=2"));
}

TEST_F(NetworkCollectorTest, FailedListingIsAnErrorWithItsContexts) {
  // Nothing is loaded in this test, so the fake tool has no answer for the command and ends with
  // exit status 125, which becomes the innermost part of the error.
  auto result = collector->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "failed to get network status: failed to execute podman network ls command: exit status 125");
  EXPECT_THAT(sink.samples, IsEmpty());

}

// The collector on records held in memory, handed to it as the engine hands
// it its source.
testsupport::MemoryScrape CollectFrom(std::vector<Network> networks) {
  auto scrape = testsupport::CollectInMemory<Collector, Status>(Status{.Networks = std::move(networks)});
  // Has to be the non-fatal form, since this function returns a value.
  EXPECT_TRUE(scrape.result);
  return scrape;
}

// Only the ID is cut, here from 64 characters to "2f259bab93aa"; the name is deliberately longer
// than twelve and must come out whole. The labels text is passed on when a record has one,
// although the parser leaves that field empty. The flags and the creation time are set so that
// reporting them would change the expected line.
TEST(NetworkCollectorRecordsTest, ReportsOneInfoSamplePerNetwork) {
  struct Case {
    std::string name;
    std::vector<Network> networks;
    std::vector<std::string> samples;
  } cases[] = {
      {"no networks", {}, {}},
      {"the ID is cut to twelve, the rest is as read; flags and creation are not reported",
       {{.ID = "2f259bab93aaaf2f7a3b6c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f",
         .Name = "a-network-name-past-twelve",
         .Driver = "bridge",
         .Interface = "podman0",
         .Labels = "team=db",
         .Created = absl::FromUnixSeconds(1714551630),
         .IPv6Enabled = true,
         .Internal = true,
         .DNSEnabled = true},
        {.ID = "short"}},
       {R"(podman_network_info{driver="bridge",id="2f259bab93aa",interface="podman0",labels="team=db",name="a-network-name-past-twelve"} 1)",
        R"(podman_network_info{driver="",id="short",interface="",labels="",name=""} 1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scrape = CollectFrom(c.networks);
    EXPECT_THAT(SampleLines(scrape.samples), ElementsAreArray(c.samples));
    EXPECT_THAT(testsupport::NotDescribedGauges(scrape), IsEmpty());
    // The count comes from the records read, so the case without networks still logs
    // networks_count=0.
    EXPECT_THAT(scrape.log, ElementsAre(fmt::format("level=debug msg=\"Successfully parsed network data\" "
                                                    "networks_count={}",
                                                    c.networks.size())));
  }
}

// With a single family, a bad label costs the network its one sample and gives one warning. The
// other network is still reported, and the count stays 2 because both records were read.
TEST(NetworkCollectorRecordsTest, SampleWithInvalidUTF8LabelIsLeftOutWithAWarning) {
  auto scrape = CollectFrom({{.ID = "bad", .Name = "n\xff"}, {.ID = "good", .Name = "n"}});
  EXPECT_THAT(SampleLines(scrape.samples), ElementsAre(R"(podman_network_info{driver="",id="good",interface="",labels="",name="n"} 1)"));
  // The last two raw strings have no comma between them and join into one, so two log lines are
  // expected, the debug line first.
  EXPECT_THAT(scrape.log, ElementsAre("level=debug msg=\"Successfully parsed network data\" networks_count=2",
                                      R"(level=warning msg="Skipping sample with invalid label values" )"
                                      R"(error="label value \"n\\xff\" is not valid UTF-8" metric=podman_network_info)"));
}

// The word passed here names this collector in the shared check; the image tests pass "image".
TEST(NetworkCollectorRecordsTest, FailedReadingIsWrappedAndLogged) {
  testsupport::ExpectFailedReadingWrapped<Collector, Status>("network");
}

TEST(NetworkCollectorRecordsTest, DescribesItsFamily) {
  testsupport::CapturedLog log;
  auto collector = testsupport::CollectorReading<Collector>(errors::Result<Status>(Status{}), log.log);
  prometheus::VectorDescSink descs;
  collector->Describe(descs);
  // Stops the test before descs[0] is read from an empty vector.
  ASSERT_EQ(descs.descs.size(), 1u);
  EXPECT_EQ(descs.descs[0]->fqName, "podman_network_info");
  EXPECT_EQ(descs.descs[0]->help, "Network information");
  // Label order is part of the check and matches the order in the sample lines.
  EXPECT_THAT(descs.descs[0]->variableLabels, ElementsAre("driver", "id", "interface", "labels", "name"));
  // The collector must not log anything while it is being described.
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace corvath::metrics::network
