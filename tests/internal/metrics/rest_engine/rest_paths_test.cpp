/*
 * Checks the request targets built for the engine's REST service, one string comparison per case.
 * Plain IDs pass through unchanged, while characters that carry meaning in a path or a query come
 * out percent-encoded. The lookups that take a list of containers are covered along with those
 * that take a single ID.
 */
#include "internal/metrics/rest/paths.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvath::metrics {
namespace {

TEST(RestPathsTest, EveryKindAsksWhatItMeans) {
  container::Status s;
  // The second ID holds "&" and "=", which come out as %26 and %3D in the stats case. It therefore
  // stays the value of one containers parameter instead of adding all=true to the request.
  s.Containers = {container::Container{.ID = "aa"}, container::Container{.ID = "b&all=true"}};
  const struct {
    std::string got, want;
  } cases[] = {
      {ContainersTarget(), "/v4.0.0/libpod/containers/json?all=true"},
      {ContainerTarget("4feecbe20277"), "/v4.0.0/libpod/containers/4feecbe20277/json"},
      {ContainerStatsStreamTarget(std::chrono::seconds(5)), "/v4.0.0/libpod/containers/stats?stream=true&interval=5"},
      {ContainerStatsTarget(s), "/v4.0.0/libpod/containers/stats?stream=false&containers=aa&containers=b%26all%3Dtrue"},
      {PodsTarget(), "/v4.0.0/libpod/pods/json"},
      {PodTarget("ab637071b650"), "/v4.0.0/libpod/pods/ab637071b650/json"},
      {ApiTarget("images/json"), "/v4.0.0/libpod/images/json"},
      {EventsTarget("1767139200.5"), "/v4.0.0/libpod/events?stream=true&since=1767139200%2E5"},
      // Only whole hexadecimal IDs reach the engine's pattern match.
      {ContainersTarget(std::vector<std::string>{"4feecbe20277", "../x", "", "ab\"]"}),
       "/v4.0.0/libpod/containers/json?all=true&filters=%7B%22id%22%3A%5B%224feecbe20277%22%5D%7D"},
      // An ID can never reach another endpoint or add a query parameter.
      {ContainerTarget("../../info?x=1&y"), "/v4.0.0/libpod/containers/%2E%2E%2F%2E%2E%2Finfo%3Fx%3D1%26y/json"},
      {PodTarget("../info"), "/v4.0.0/libpod/pods/%2E%2E%2Finfo/json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace corvath::metrics
