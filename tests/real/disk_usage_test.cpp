// The disk-usage readers on the real engine: the tool's rounded tables and
// the REST service's exact answer for the same storage. Reads only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/metrics/diskusage/runner.h"
#include "real_engine.h"

namespace corvath::realtest {
namespace {

namespace du = metrics::diskusage;

// Checks the disk-usage figures of one shared engine along two paths, its command-line tool and
// its REST service, which must describe the same storage. The first test calls both readers
// directly and compares them with each other and with what the engine lists by itself. The second
// fills a volume, starts corvath with one engine entry per path, scrapes until both serve the
// volume, then compares the scraped image samples with fresh readings. Names and ids are compared
// as sets of lines, so order and repeats in a listing do not matter there.
std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// The deadline is fixed when this is called, so each read needs a call of its own to get the full
// 120 seconds.
du::ReadLimits Limits() { return du::ReadLimits{.stop = {}, .deadline = std::chrono::steady_clock::now() + 120s}; }

TEST(RealDiskUsage, TheToolAndTheServiceTellTheSameSizes) {
  REQUIRE_REAL_ENGINE();
  const RealEngine& engine = RealEngine::Get();
  auto tool = du::NewToolReader(engine.Wrapper(), 0)->Read(Limits());
  ASSERT_TRUE(tool) << tool.error().Text();
  RestService service;
  service.Start();
  auto client = std::make_shared<restclient::Client>(service.Socket(), restclient::Options{});
  auto rest = du::NewRestReader(client, "/v4.0.0/libpod/system/df")->Read(Limits());
  ASSERT_TRUE(rest) << rest.error().Text();

  std::set<std::string> volumes, toolContainers, restContainers;
  for (const auto& v : tool->Volumes) volumes.insert(v.Name);
  EXPECT_EQ(volumes, Lines(engine.Podman({"volume", "ls", "--format", "{{.Name}}"})));
  for (const auto& c : tool->Containers) toolContainers.insert(c.ID + " " + c.Name);
  // The service gives longer ids than the tool; the first 12 characters are the form that the tool
  // and ps show.
  for (const auto& c : rest->Containers) restContainers.insert(c.ID.substr(0, 12) + " " + c.Name);
  EXPECT_EQ(toolContainers, Lines(engine.Podman({"ps", "-a", "--format", "{{.ID}} {{.Names}}"})));
  EXPECT_EQ(restContainers, toolContainers);

  // Rounded to four digits by the tool.
  auto agree = [](std::optional<int64_t> rounded, std::optional<int64_t> exact) {
    // A missing figure on either side counts as disagreement. The margin is a thousandth of the
    // exact size: 5,000,000 bytes allow a difference of 5,000, while below 1,000 bytes the integer
    // division gives 0 and the two must be equal.
    return rounded && exact && std::llabs(*rounded - *exact) <= *exact / 1000;
  };
  // Stops the test on unequal counts, since the loop indexes both lists together. It also expects
  // both readers to give the same order.
  ASSERT_EQ(tool->Volumes.size(), rest->Volumes.size());
  for (size_t i = 0; i < tool->Volumes.size(); ++i) {
    EXPECT_EQ(tool->Volumes[i].Name, rest->Volumes[i].Name);
    EXPECT_TRUE(agree(tool->Volumes[i].Size, rest->Volumes[i].Size)) << tool->Volumes[i].Name;
  }
  ASSERT_EQ(tool->Images.size(), rest->Images.size());
  for (size_t i = 0; i < tool->Images.size(); ++i) {
    EXPECT_EQ(rest->Images[i].ID.substr(0, 12), tool->Images[i].ID);
    EXPECT_TRUE(agree(tool->Images[i].UniqueSize, rest->Images[i].UniqueSize)) << tool->Images[i].Repository;
    EXPECT_EQ(tool->Images[i].Containers, rest->Images[i].Containers) << tool->Images[i].Repository;
  }
  for (const auto& c : rest->Containers) {
    EXPECT_TRUE(c.RootFSSize && *c.RootFSSize > 0) << c.Name;
  }
}

// Whatever a failed step left behind goes, so the shared engine stays as it was.
struct RemoveFill {
  // Also runs when an assertion returns early. With -f, rm accepts that the file was never
  // written, and the command's result is ignored.
  ~RemoveFill() {
    RunCommand(RealEngine::Get().Wrapper(), {"run", "--rm", "-v", "corvath-data:/data", "localhost/corvath-busybox:latest",
                                             "/bin/busybox", "rm", "-f", "/data/fill"});
  }
};

// The sample of family on engine whose label is value; nullptr without one.
const Sample* On(const Exposition& e, const std::string& family, const std::string& engine, const std::string& label,
                 const std::string& value) {
  // Both labels must match on the same sample, and the first match wins. The label asked for may
  // be engine itself, as for the timestamp family below, which has no other label to look up.
  for (const Sample* s : e.Family(family)) {
    auto l = s->labels.find(label), n = s->labels.find("engine");
    if (l != s->labels.end() && l->second == value && n != s->labels.end() && n->second == engine) return s;
  }
  return nullptr;
}

TEST(RealDiskUsage, TheServiceServesAFilledVolumeWithinOneIntervalAndTheImagesAsSystemDf) {
  REQUIRE_REAL_ENGINE();
  const RealEngine& engine = RealEngine::Get();
  // Declared before the fill and before the service and corvath, so it is destroyed after both of
  // them.
  RemoveFill removeFill;
  // Writes 1000 × 5000 = 5,000,000 bytes. It has to finish before corvath starts, or the start-up
  // reading could miss the file.
  engine.Podman({"run", "--rm", "-v", "corvath-data:/data", "localhost/corvath-busybox:latest", "/bin/busybox", "dd",
                 "if=/dev/zero", "of=/data/fill", "bs=1000", "count=5000"});
  RestService service;
  service.Start();
  // Taken before corvath starts, so its start-up time counts against the 20 seconds and a second
  // reading, one interval later, cannot satisfy the wait.
  const auto began = std::chrono::steady_clock::now();
  Corvath corvath(engine.Wrapper(), "info",
                  "engine:\n  disk_usage_interval: 20s\nengines:\n  - {name: tool}\n  - {name: rest, socket: " +
                      service.Socket() + "}\n");
  Exposition e;
  // The first reading is made at start-up: it must be served before the interval is over.
  while (std::chrono::steady_clock::now() - began < 20s) {
    auto scrape = corvath.Scrape();
    ASSERT_EQ(scrape.status, 200) << corvath.Diagnostics();
    e = ParseExposition(scrape.body);
    // Both engines must show the volume in the same scrape, because the checks below all use this
    // one exposition. Running out of time is not reported here but by the null check after the
    // loop.
    if (On(e, "podman_volume_size_bytes", "tool", "name", "corvath-data") &&
        On(e, "podman_volume_size_bytes", "rest", "name", "corvath-data")) {
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  for (const std::string through : {"tool", "rest"}) {
    SCOPED_TRACE(through);
    const Sample* volume = On(e, "podman_volume_size_bytes", through, "name", "corvath-data");
    ASSERT_NE(volume, nullptr) << corvath.Diagnostics();
    // A lower bound, as the volume may hold other files besides the fill.
    EXPECT_GE(volume->value, 5'000'000);
    ASSERT_NE(On(e, "podman_disk_usage_last_success_timestamp_seconds", through, "engine", through), nullptr);
  }

  // The images as the tool's own table and the service's exact answer tell them.
  auto table = du::ReadVerboseTables(engine.Podman({"system", "df", "-v"}));
  ASSERT_TRUE(table) << table.error().Text();
  auto client = std::make_shared<restclient::Client>(service.Socket(), restclient::Options{});
  auto exact = du::NewRestReader(client, "/v4.0.0/libpod/system/df")->Read(Limits());
  ASSERT_TRUE(exact) << exact.error().Text();
  // With no images the loop below would pass without comparing anything.
  ASSERT_FALSE(table->Images.empty());
  // An assertion that fails in here leaves only the lambda, so the other engine is still checked.
  auto expectImages = [&](const std::string& through, const du::Usage& usage) {
    SCOPED_TRACE(through);
    for (const auto& image : usage.Images) {
      const Sample* unique = On(e, "podman_image_unique_size_bytes", through, "id", image.ID.substr(0, 12));
      const Sample* shared = On(e, "podman_image_shared_size_bytes", through, "id", image.ID.substr(0, 12));
      const Sample* used = On(e, "podman_image_containers", through, "id", image.ID.substr(0, 12));
      ASSERT_TRUE(unique && shared && used) << image.Repository;
      // Exact equality, without the margin of the first test: each engine's samples are compared
      // with a reading taken along the same path, rounded figures with rounded and exact with
      // exact.
      EXPECT_EQ(unique->value, static_cast<double>(*image.UniqueSize)) << image.Repository;
      EXPECT_EQ(shared->value, static_cast<double>(*image.SharedSize)) << image.Repository;
      EXPECT_EQ(used->value, static_cast<double>(*image.Containers)) << image.Repository;
      EXPECT_EQ(unique->labels.at("repository"), image.Repository);
      EXPECT_EQ(unique->labels.at("tag"), image.Tag);
    }
  };
  expectImages("tool", *table);
  expectImages("rest", *exact);
}

}  // namespace
}  // namespace corvath::realtest
