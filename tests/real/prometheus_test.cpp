// A real Prometheus server scraping corvath, which reads the real engine; and
// promtool's verdict on a real scrape.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "real_engine.h"

namespace corvath::realtest {
namespace {

using testsupport::HttpGet;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Values of every "name:" header line found in a stream of HTTP messages.
std::vector<std::string> HeaderValues(const std::string& stream, const std::string& name) {
  std::vector<std::string> out;
  const std::string lower = Lower(stream), needle = "\r\n" + Lower(name) + ":";
  for (size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
    size_t from = at + needle.size(), to = stream.find("\r\n", from);
    std::string v = stream.substr(from, to == std::string::npos ? std::string::npos : to - from);
    v.erase(0, v.find_first_not_of(' '));
    out.push_back(v);
  }
  return out;
}

// A loopback TCP relay between Prometheus and corvath that keeps a copy of
// both directions, so a test can read exactly what Prometheus asked for and
// what corvath answered.
class RecordingProxy {
 public:
  explicit RecordingProxy(int targetPort) : target_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "proxy cannot listen";
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(listener_);
  }

  int Port() const { return port_; }
  std::string Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string Responses() const {
    std::lock_guard lock(mu_);
    return responses_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      relays_.emplace_back([this, client] { Relay(client); });
    }
  }

  void Relay(int client) {
    int server = testsupport::ConnectLoopback(target_);
    if (server < 0) {
      ::close(client);
      return;
    }
    char buf[65536];
    bool open = true;
    while (open && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        {
          std::lock_guard lock(mu_);
          std::string& log = i == 0 ? requests_ : responses_;
          // Headers are what the tests read; bound the copy of the bodies.
          if (log.size() < (64u << 20)) log.append(buf, static_cast<size_t>(n));
        }
        int to = i == 0 ? server : client;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            open = false;
            break;
          }
          off += w;
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // only the acceptor thread adds, only the destructor joins
  mutable std::mutex mu_;
  std::string requests_, responses_;
};

// Prometheus's answer to the instant query q.
std::string Query(int promPort, const std::string& q) {
  std::string encoded;
  for (unsigned char c : q) {
    if (std::isalnum(c) || c == '_') encoded += static_cast<char>(c);
    else encoded += fmt::format("%{:02X}", c);
  }
  return HttpGet(promPort, "/api/v1/query?query=" + encoded).body;
}

// The single value of an instant-vector answer, or "" when there is none.
std::string Scalar(const std::string& body) {
  auto j = TryParseJson(body);
  if (!j) return "";
  simdjson::dom::array result;
  if (j->root["data"]["result"].get_array().get(result) || result.size() != 1) return "";
  std::string_view v;
  if (result.at(0)["value"].at(1).get_string().get(v)) return "";
  return std::string(v);
}

// Removes a directory when it goes.
struct RemoveDir {
  std::string path;
  ~RemoveDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct PrometheusCase {
  const char* name;
  std::vector<std::string> extraFlags;
  // What corvath must have served: texts its Content-Type holds.
  std::vector<std::string> servedType;
  // What Prometheus must have asked for first in its Accept header.
  const char* acceptFirst;
};

void PrintTo(const PrometheusCase& c, std::ostream* os) { *os << c.name; }

class RealPrometheus : public ::testing::TestWithParam<PrometheusCase> {};

TEST_P(RealPrometheus, ScrapesCorvathAndSeesEveryContainer) {
  REQUIRE_REAL_ENGINE();
  const PrometheusCase& param = GetParam();
  ASSERT_TRUE(::access("/usr/bin/prometheus", X_OK) == 0) << "/usr/bin/prometheus is missing (scripts/install-deps)";

  auto ps = ParseJson(RealEngine::Get().Podman({"ps", "-a", "--format", "json"}));
  ASSERT_TRUE(ps);
  const size_t containers = simdjson::dom::array(ps->root.get_array()).size();
  ASSERT_GT(containers, 0u);
  // What the engine says the extra families and labels must count.
  std::vector<std::string> inspectArgs = {"inspect"};
  for (simdjson::dom::element c : simdjson::dom::array(ps->root.get_array())) inspectArgs.push_back(Str(c, "Id"));
  auto inspected = ParseJson(RealEngine::Get().Podman(inspectArgs));
  ASSERT_TRUE(inspected);
  size_t limited = 0, checked = 0, buildahLabelled = 0;
  for (simdjson::dom::element c : simdjson::dom::array(inspected->root.get_array())) {
    simdjson::dom::element host = c["HostConfig"];
    limited += Num(host, "NanoCpus").value_or(0) > 0 ||
               (Num(host, "CpuQuota").value_or(0) > 0 && Num(host, "CpuPeriod").value_or(0) > 0);
    checked += !Str(c["State"]["Health"], "Status").empty();
    std::string_view version;
    buildahLabelled += !c["Config"]["Labels"]["io.buildah.version"].get_string().get(version) && !version.empty();
  }

  Corvath corvath(RealEngine::Get().Wrapper(), "debug", "containers:\n  extra_families: true\n  engine_labels: ['*']\n");
  RecordingProxy proxy(corvath.Port());

  const std::string dir = testsupport::MakeTempDir();
  RemoveDir removeDir{dir};
  const int promPort = testsupport::FreePort();
  // One scrape of the real engine takes 0.6 to 1 s on an idle 2-core
  // machine, but past 2 s beside other work, even niced work; Prometheus
  // allows no time-out longer than the interval, so both are 10 s.
  testsupport::WriteFile(dir + "/prometheus.yml",
                         "global:\n  scrape_interval: 10s\n  scrape_timeout: 10s\n"
                         "scrape_configs:\n  - job_name: corvath\n    static_configs:\n"
                         "      - targets: ['127.0.0.1:" +
                             std::to_string(proxy.Port()) + "']\n");
  std::vector<std::string> args{"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                                "--web.listen-address=127.0.0.1:" + std::to_string(promPort)};
  args.insert(args.end(), param.extraFlags.begin(), param.extraFlags.end());
  auto prometheus = testsupport::Process::Start("/usr/bin/prometheus", args);
  ASSERT_TRUE(testsupport::WaitForPort(promPort, 30s)) << prometheus->Stderr();

  auto query = [&](const std::string& q) { return Query(promPort, q); };
  auto scalar = Scalar;

  std::string targets, health, success, count;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    targets = HttpGet(promPort, "/api/v1/targets").body;
    health.clear();
    if (auto j = TryParseJson(targets)) {
      std::string_view h;
      if (!j->root["data"]["activeTargets"].at(0)["health"].get_string().get(h)) health = std::string(h);
    }
    if (health == "up") {
      success = scalar(query("podman_scrape_collector_success{collector=\"podman\"}"));
      count = scalar(query("count(podman_container_info)"));
      if (success == "1" && count == std::to_string(containers)) break;
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(health, "up") << targets;
  EXPECT_EQ(success, "1") << targets << "\n" << corvath.Diagnostics();
  EXPECT_EQ(count, std::to_string(containers)) << "containers the engine lists: " << containers;
  // Each family corvath adds on request, as Prometheus stored it.
  const struct {
    std::string query;
    size_t want;
  } added[] = {
      {"count(podman_container_restarts_total) or vector(0)", containers},
      {"count(podman_container_oom_killed) or vector(0)", containers},
      {"count(podman_container_cpu_limit_cores) or vector(0)", limited},
      {"count(podman_container_health_failing_streak) or vector(0)", checked},
      {"count(podman_container_info{label_io_buildah_version!=\"\"}) or vector(0)", buildahLabelled},
  };
  for (const auto& a : added) EXPECT_EQ(scalar(query(a.query)), std::to_string(a.want)) << a.query;
  EXPECT_GT(buildahLabelled, 0u) << "the pod's infra container carries the image builder's label";

  // What went over the wire, read from the relay: Prometheus's own Accept
  // header and the Content-Type corvath answered it with.
  auto accepts = HeaderValues(proxy.Requests(), "Accept");
  auto types = HeaderValues(proxy.Responses(), "Content-Type");
  ASSERT_FALSE(accepts.empty()) << proxy.Requests().substr(0, 2000);
  ASSERT_FALSE(types.empty());
  EXPECT_TRUE(accepts.front().starts_with(param.acceptFirst)) << accepts.front();
  // Prometheus compresses by default: every scrape asked for gzip and got it.
  auto asked = HeaderValues(proxy.Requests(), "Accept-Encoding");
  auto encodings = HeaderValues(proxy.Responses(), "Content-Encoding");
  ASSERT_FALSE(asked.empty());
  for (const auto& a : asked) EXPECT_NE(Lower(a).find("gzip"), std::string::npos) << a;
  EXPECT_EQ(encodings.size(), types.size());
  for (const auto& e : encodings) EXPECT_EQ(e, "gzip");
  for (const auto& t : types) {
    for (const auto& part : param.servedType) {
      EXPECT_NE(t.find(part), std::string::npos) << "served " << t << " for Accept: " << accepts.front();
    }
  }

  prometheus->Signal(SIGTERM);
  EXPECT_TRUE(prometheus->Wait(20s).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RealPrometheus,
    ::testing::Values(
        // Prometheus 2.42 prefers OpenMetrics, which corvath does not speak;
        // it falls back to the text format 0.0.4.
        PrometheusCase{"Text", {}, {"text/plain", "version=0.0.4"}, "application/openmetrics-text"},
        // With native histograms switched on Prometheus asks for the
        // delimited protocol-buffer format first.
        PrometheusCase{"Protobuf",
                       {"--enable-feature=native-histograms"},
                       {"application/vnd.google.protobuf", "proto=io.prometheus.client.MetricFamily",
                        "encoding=delimited"},
                       "application/vnd.google.protobuf"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two jobs against one corvath as the README shows them: containers and
// pods on one, every other kind on the other, chosen with params:.
TEST(RealPrometheusJobs, TwoJobsWithParamsEachReadTheirOwnKinds) {
  REQUIRE_REAL_ENGINE();
  ASSERT_TRUE(::access("/usr/bin/prometheus", X_OK) == 0) << "/usr/bin/prometheus is missing (scripts/install-deps)";
  auto ps = ParseJson(RealEngine::Get().Podman({"ps", "-a", "--format", "json"}));
  ASSERT_TRUE(ps);
  const size_t containers = simdjson::dom::array(ps->root.get_array()).size();
  ASSERT_GT(containers, 0u);

  Corvath corvath(RealEngine::Get().Wrapper(), "debug", "engine:\n  mode: fast\n");
  RecordingProxy proxy(corvath.Port());
  const std::string dir = testsupport::MakeTempDir();
  RemoveDir removeDir{dir};
  const int promPort = testsupport::FreePort();
  const std::string target = "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(proxy.Port()) + "']\n";
  // Intervals shortened from the README's 15 s and 5 min so that the test
  // sees both jobs scrape; the time-outs as roomy as the machine needs.
  testsupport::WriteFile(dir + "/prometheus.yml",
                         "scrape_configs:\n"
                         "  - job_name: corvath\n    scrape_interval: 10s\n    scrape_timeout: 10s\n"
                         "    params:\n      collect[]: [container, pod]\n" +
                             target +
                             "  - job_name: corvath_slow\n    scrape_interval: 15s\n    scrape_timeout: 15s\n"
                             "    params:\n      exclude[]: [container, pod]\n" +
                             target);
  auto prometheus = testsupport::Process::Start(
      "/usr/bin/prometheus", {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                              "--web.listen-address=127.0.0.1:" + std::to_string(promPort)});
  ASSERT_TRUE(testsupport::WaitForPort(promPort, 30s)) << prometheus->Stderr();

  auto value = [&](const std::string& q) { return Scalar(Query(promPort, q)); };
  const std::string fastOk = R"(podman_scrape_collector_success{job="corvath"})";
  const std::string slowOk = R"(podman_scrape_collector_success{job="corvath_slow"})";
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (value(fastOk) == "1" && value(slowOk) == "1") break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(value(fastOk), "1") << HttpGet(promPort, "/api/v1/targets").body << "\n" << corvath.Diagnostics();
  ASSERT_EQ(value(slowOk), "1") << HttpGet(promPort, "/api/v1/targets").body << "\n" << corvath.Diagnostics();

  const struct {
    std::string query, want;
  } stored[] = {
      {R"(count(podman_container_info{job="corvath"}))", std::to_string(containers)},
      {R"(count(podman_pod_info{job="corvath"}) > bool 0)", "1"},  // the real engine has a pod
      {R"(count({job="corvath",__name__=~"podman_(image|network|volume|system)_.+"}) or vector(0))", "0"},
      {R"(count({job="corvath_slow",__name__=~"podman_(container|pod)_.+"}) or vector(0))", "0"},
      {R"(count(podman_image_info{job="corvath_slow"}) > bool 0)", "1"},
      {R"(count(podman_network_info{job="corvath_slow"}) > bool 0)", "1"},
      {R"(count(podman_system_api_version{job="corvath_slow"}))", "1"},
  };
  for (const auto& s : stored) EXPECT_EQ(value(s.query), s.want) << s.query;

  // What Prometheus sent: each job's parameters, as it encodes them.
  const std::string requests = proxy.Requests();
  EXPECT_NE(requests.find("GET /metrics?collect%5B%5D=container&collect%5B%5D=pod HTTP/1.1"), std::string::npos)
      << requests.substr(0, 2000);
  EXPECT_NE(requests.find("GET /metrics?exclude%5B%5D=container&exclude%5B%5D=pod HTTP/1.1"), std::string::npos)
      << requests.substr(0, 2000);

  prometheus->Signal(SIGTERM);
  EXPECT_TRUE(prometheus->Wait(20s).has_value());
}

TEST(RealPromtool, ChecksARealScrapeWithoutFindings) {
  REQUIRE_REAL_ENGINE();
  ASSERT_TRUE(::access("/usr/bin/promtool", X_OK) == 0) << "/usr/bin/promtool is missing (scripts/install-deps)";
  Corvath corvath(RealEngine::Get().Wrapper());
  auto r = corvath.Scrape();
  ASSERT_EQ(r.status, 200) << corvath.Diagnostics();
  Exposition e = ParseExposition(r.body);
  const Sample* ok = e.Find("podman_scrape_collector_success", "collector", "podman");
  ASSERT_NE(ok, nullptr);
  ASSERT_EQ(ok->value, 1) << corvath.Diagnostics();

  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/scrape.txt", r.body);
  auto check = RunCommand("/bin/sh", {"-c", "exec /usr/bin/promtool check metrics < \"$0\"", dir + "/scrape.txt"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace corvath::realtest
