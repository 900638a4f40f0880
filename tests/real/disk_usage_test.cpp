// The disk-usage readers on the real engine: the tool's rounded tables and
// the REST service's exact answer for the same storage. Reads only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "internal/metrics/diskusage/runner.h"
#include "real_engine.h"

namespace corvath::realtest {
namespace {

namespace du = metrics::diskusage;

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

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
  for (const auto& c : rest->Containers) restContainers.insert(c.ID.substr(0, 12) + " " + c.Name);
  EXPECT_EQ(toolContainers, Lines(engine.Podman({"ps", "-a", "--format", "{{.ID}} {{.Names}}"})));
  EXPECT_EQ(restContainers, toolContainers);

  // Rounded to four digits by the tool.
  auto agree = [](std::optional<int64_t> rounded, std::optional<int64_t> exact) {
    return rounded && exact && std::llabs(*rounded - *exact) <= *exact / 1000;
  };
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

}  // namespace
}  // namespace corvath::realtest
