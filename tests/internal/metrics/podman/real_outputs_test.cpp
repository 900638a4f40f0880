// The five engine collectors over outputs captured from a real Podman 4.3.1
// (tests/fixtures/real), checked against what those files say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/metrics/collectors/image/image.h"
#include "internal/metrics/collectors/network/network.h"
#include "internal/metrics/collectors/pod/pod.h"
#include "internal/metrics/collectors/system/system.h"
#include "internal/metrics/collectors/volume/volume.h"
#include "support/engine_fixture.h"
#include "internal/metrics/tool/listings.h"
#include "internal/metrics/tool/pod.h"

namespace corvath::metrics {
namespace {

using namespace std::chrono_literals;
using testsupport::SampleLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test builds one collector directly on the fake tool, so the expected lines cover a single
// kind, with no scrape samples around them.
class RealOutputsTest : public ::testing::Test {
 protected:
  // The path is joined by literal concatenation, so CORVATH_FIXTURES has to expand to a string
  // literal.
  void SetUp() override { engine.Load(CORVATH_FIXTURES "/real"); }

  // A template because the collectors are used through their own types. The tests pass a
  // dereferenced temporary, which lives until the whole EXPECT_THAT statement ends.
  template <typename Collector>
  std::vector<std::string> Collect(const Collector& collector) {
    prometheus::VectorSampleSink sink;
    auto result = collector.CollectWithError({}, sink);
    // Does not stop on failure: samples written before the error are still returned, and the
    // caller's comparison then shows what is absent.
    EXPECT_TRUE(result) << result.error().Text();
    return SampleLines(sink.samples);
  }

  testsupport::FakeEngine engine;
  testsupport::CapturedLog log{logger::Level::Info};
};

TEST_F(RealOutputsTest, Images) {
  // Samples come family by family with the images in the same order in each: both info lines, then
  // both sizes, then both creation times. Lines are compared whole, so label order counts as well.
  EXPECT_THAT(
      Collect(*image::NewCollector(log.log, 30s, testsupport::FakeEngine::Tool())),
      ElementsAre(
          R"(podman_image_info{id="9ffc6aa418b5",repository="localhost/podman-pause",tag="4.3.1-0",digest="sha256:44cad28c826dbebe7ce981775e8250f3af65a34bc0c6bbe2517698ff42e6adbb",parent_id=""} 1)",
          R"(podman_image_info{id="10b0e46e7b6b",repository="localhost/corvath-busybox",tag="latest",digest="sha256:a8ebfc45702c73cfbce808d1cdfec15ad189b2fc4388325f4bc7e7bb459f436c",parent_id=""} 1)",
          R"(podman_image_size{id="9ffc6aa418b5",repository="localhost/podman-pause",tag="4.3.1-0"} 702590)",
          R"(podman_image_size{id="10b0e46e7b6b",repository="localhost/corvath-busybox",tag="latest"} 1997916)",
          R"(podman_image_created_seconds{id="9ffc6aa418b5",repository="localhost/podman-pause",tag="4.3.1-0"} 1797359459)",
          R"(podman_image_created_seconds{id="10b0e46e7b6b",repository="localhost/corvath-busybox",tag="latest"} 1797359458)"));
}

TEST_F(RealOutputsTest, PodsWithTheirInspection) {
  EXPECT_THAT(Collect(*pod::NewCollector(log.log, 30s, testsupport::FakeEngine::Tool())),
              ElementsAre(R"(podman_pod_state{id="96f5315dcb5b"} 4)",
                          R"(podman_pod_info{id="96f5315dcb5b",infra_id="2527a1426500",name="corvath-pod"} 1)",
                          R"(podman_pod_containers{id="96f5315dcb5b"} 2)",
                          R"(podman_pod_created_seconds{id="96f5315dcb5b"} 1797359459)"));
  // The inspection is asked for with the full 64-character id, while the samples carry its first
  // 12 characters. ElementsAre also rules out further commands: one listing and one inspection for
  // the one pod.
  EXPECT_THAT(engine.Calls(),
              ElementsAre("pod ls --format json",
                          "pod inspect 96f5315dcb5bd3a2d0b8fe90b102b6507022245d82220dc10434b12f9160cc57"));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(RealOutputsTest, Networks) {
  // A network without labels still has the labels label, with an empty value.
  EXPECT_THAT(Collect(*network::NewCollector(log.log, 30s, testsupport::FakeEngine::Tool())),
              ElementsAre(R"(podman_network_info{driver="bridge",id="5b8799fe1fe7",interface="podman1",labels="",name="corvath-net"} 1)",
                          R"(podman_network_info{driver="bridge",id="2f259bab93aa",interface="cvr15792",labels="",name="podman"} 1)"));
}

TEST_F(RealOutputsTest, Volumes) {
  // The mount point is a path from the capture and is compared as text only.
  EXPECT_THAT(Collect(*volume::NewCollector(log.log, 30s, testsupport::FakeEngine::Tool())),
              ElementsAre(R"(podman_volume_info{driver="local",mount_point="/tmp/corvath-capture.WHzrFW/root/volumes/corvath-data/_data",name="corvath-data"} 1)",
                          R"(podman_volume_created_seconds{name="corvath-data"} 1797359458)"));
}

TEST_F(RealOutputsTest, SystemVersions) {
  // Each version is carried in a label on a constant 1. The runtime's is a whole phrase, "runc
  // version 1.1.5+ds1", not a bare number.
  EXPECT_THAT(Collect(*system::NewCollector(log.log, 30s, testsupport::FakeEngine::Tool())),
              ElementsAre(R"(podman_system_api_version{version="4.3.1"} 1)",
                          R"(podman_system_buildah_version{version="1.28.2"} 1)",
                          R"(podman_system_conmon_version{version="2.1.6"} 1)",
                          R"(podman_system_runtime_version{version="runc version 1.1.5+ds1"} 1)"));
}

}  // namespace
}  // namespace corvath::metrics
