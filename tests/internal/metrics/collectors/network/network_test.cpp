/*
 * Runs the network collector against a fake engine and checks what comes out of it: samples,
 * engine calls, log lines and descriptors. The fixture supplies the engine, collector, sink and
 * log that the tests use. A test first gives the engine its answer, then collects, then compares
 * the results.
 */
#include "internal/metrics/collectors/network/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"

namespace corvath::metrics::network {
namespace {

using testsupport::SampleLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using NetworkCollectorTest = testsupport::EngineCollectorTest<&NewCollector>;

TEST_F(NetworkCollectorTest, ReportsEveryNetwork) {
  engine.Load(CORVATH_FIXTURES "/network/listing");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  EXPECT_THAT(SampleLines(sink.samples),
              ElementsAre(R"(podman_network_info{driver="bridge",id="2f259bab93aa",interface="podman0",labels="",name="podman"} 1)",
                          R"(podman_network_info{driver="bridge",id="c0ffee000000",interface="podman1",labels="",name="backend"} 1)"));
  EXPECT_THAT(engine.Calls(), ElementsAre("network ls --format json"));
  EXPECT_THAT(log.Lines(), ElementsAre("level=debug msg=\"Successfully parsed network data\" networks_count=2"));
}

TEST_F(NetworkCollectorTest, EmptyListingReportsNothing) {
  // The answer's name is the command line with its spaces turned into underscores; the same call
  // is recorded as "network ls --format json".
  engine.Answer("network_ls_--format_json", "[]");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  EXPECT_THAT(sink.samples, IsEmpty());
  EXPECT_THAT(log.Lines(), ElementsAre("level=debug msg=\"Successfully parsed network data\" networks_count=0"));
}

TEST_F(NetworkCollectorTest, FailedListingIsAnErrorWithItsContexts) {
  // The engine was given no answer, so the command ends with status 125, and the message gains one
  // context from the collector and one from the command.
  auto result = collector->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "failed to get network status: failed to execute podman network ls command: exit status 125");
  EXPECT_THAT(sink.samples, IsEmpty());

  // Collect returns no error to its caller, so it logs the failure instead. The single log line
  // expected after both calls shows that CollectWithError leaves logging to it.
  collector->Collect({}, sink);
  EXPECT_THAT(log.Lines(), ElementsAre("level=error msg=\"Failed to collect network metrics\" error=\"failed to get "
                                       "network status: failed to execute podman network ls command: exit status 125\""));
}

TEST_F(NetworkCollectorTest, DescribesItsFamily) {
  prometheus::VectorDescSink descs;
  collector->Describe(descs);
  // The size must hold before descs[0] is read, hence ASSERT and not EXPECT.
  ASSERT_EQ(descs.descs.size(), 1u);
  EXPECT_EQ(descs.descs[0]->fqName, "podman_network_info");
  EXPECT_EQ(descs.descs[0]->help, "Network information");
  EXPECT_THAT(descs.descs[0]->variableLabels, ElementsAre("driver", "id", "interface", "labels", "name"));
  EXPECT_EQ(collector->Name(), "podman_network");
}

}  // namespace
}  // namespace corvath::metrics::network
