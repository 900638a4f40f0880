// The real Prometheus scrapes corvath over TLS: with the right password the
// target is up, with a wrong one it is down with a 401; a client
// certificate is required and checked where the web configuration asks.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/certs.h"
#include "support/process.h"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// A corvath process with the given web configuration, run over the fake engine tool. The
// constructor starts it but does not wait for its port to open, so a caller does that before
// relying on a scrape.
struct Service {
  std::string dir;
  int port = 0;
  std::unique_ptr<Process> proc;

  explicit Service(const std::string& webText) {
    testsupport::EnsureFixedConfig();
    dir = testsupport::MakeTempDir();
    std::filesystem::create_directories(dir + "/engine");
    port = testsupport::FreePort();
    testsupport::WriteFile(dir + "/web.yml", webText);
    testsupport::WriteFile(dir + "/corvath.yaml", "address: 127.0.0.1\nport: " + std::to_string(port) +
                                                      "\nlog:\n  log_path: " + dir + "/exporter.log\npodman_path: " +
                                                      CORVATH_FAKE_PODMAN + "\nweb_config_file: " + dir + "/web.yml\n");
    // Both files are written by now because the process is given only the path of corvath.yaml,
    // which in turn names web.yml.
    proc = Process::Start(CORVATH_BINARY, {"-c", dir + "/corvath.yaml"}, {"FAKE_PODMAN_DIR=" + dir + "/engine"});
  }
  ~Service() {
    // The process handle goes first, since the process keeps its log in this directory. With an
    // error_code, a failed removal is reported there instead of being thrown out of the
    // destructor.
    proc.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port); }
};

struct TargetState {
  std::string health;
  std::string lastError;
};

// job name -> state of its one target, from Prometheus's targets API.
std::map<std::string, TargetState> Targets(int promPort) {
  std::map<std::string, TargetState> out;
  std::string body = testsupport::HttpGet(promPort, "/api/v1/targets").body;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // An answer that is not JSON, or below one without a target list, gives an empty map, which the
  // polling loop takes as not settled yet.
  if (parser.parse(body).get(doc)) return out;
  simdjson::dom::array active;
  if (doc["data"]["activeTargets"].get_array().get(active)) return out;
  for (auto t : active) {
    std::string_view job, health, error;
    if (t["labels"]["job"].get_string().get(job) || t["health"].get_string().get(health)) continue;
    if (t["lastError"].get_string().get(error)) error = "";
    // The views point into the parser's memory, which ends with this function, so the map gets
    // copies. A second target of the same job would overwrite the first.
    out[std::string(job)] = {std::string(health), std::string(error)};
  }
  return out;
}

TEST(RealPrometheusTls, ScrapesOverTlsWithBasicAuthAndClientCertificates) {
  ASSERT_TRUE(::access("/usr/bin/prometheus", X_OK) == 0) << "/usr/bin/prometheus is missing (scripts/install-deps)";
  const auto certs = testsupport::MakeTestCertificates();
  const std::string dir = certs.dir;

  // A password made now, hashed by htpasswd as the README shows.
  const std::string password = "pw-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
  auto hasher = Process::Start("htpasswd", {"-nbBC", "10", "prometheus", password});
  ASSERT_EQ(hasher->Wait(60s), 0) << hasher->Stderr();
  const std::string line = hasher->Stdout();
  // htpasswd prints "prometheus:<hash>". With the colon at index 10 and a 60-character bcrypt
  // hash, the newline is at 71, so the cut starts at 11 and takes 71 - 10 - 1 = 60 characters.
  const std::string hash = line.substr(line.find(':') + 1, line.find('\n') - line.find(':') - 1);
  testsupport::WriteFile(dir + "/password", password);
  testsupport::WriteFile(dir + "/wrong-password", password + "-not");

  const std::string tls = "tls_server_config:\n  cert_file: " + certs.server.cert + "\n  key_file: " + certs.server.key + "\n";
  Service withAuth(tls + "basic_auth_users:\n  prometheus: '" + hash + "'\n");
  // The two-space indent keeps these keys inside tls_server_config, while basic_auth_users above
  // starts a section of its own at column zero.
  Service withClientCert(tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + certs.caCert + "\n");
  ASSERT_TRUE(testsupport::WaitForPort(withAuth.port)) << withAuth.proc->Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(withClientCert.port)) << withClientCert.proc->Stderr();

  // The indent of extra decides where it lands: six spaces continue tls_config (the client
  // certificate), four open a new key of the job (basic_auth).
  auto job = [&](const std::string& name, const Service& svc, const std::string& extra) {
    return "  - job_name: " + name + "\n    scheme: https\n    tls_config:\n      ca_file: " + certs.caCert + "\n" + extra +
           "    static_configs:\n      - targets: ['" + svc.Target() + "']\n";
  };
  const std::string clientCert = "      cert_file: " + certs.client.cert + "\n      key_file: " + certs.client.key + "\n";
  // Prometheus refuses a scrape_timeout longer than the scrape_interval, so both are 2s; the short
  // interval gives every target many tries within the wait below.
  testsupport::WriteFile(
      dir + "/prometheus.yml",
      "global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\nscrape_configs:\n" +
          job("right-password", withAuth, "    basic_auth:\n      username: prometheus\n      password_file: " + dir + "/password\n") +
          job("wrong-password", withAuth,
              "    basic_auth:\n      username: prometheus\n      password_file: " + dir + "/wrong-password\n") +
          job("client-certificate", withClientCert, clientCert) + job("no-client-certificate", withClientCert, ""));

  const int promPort = testsupport::FreePort();
  auto prometheus = Process::Start("/usr/bin/prometheus", {"--config.file=" + dir + "/prometheus.yml",
                                                           "--storage.tsdb.path=" + dir + "/data",
                                                           "--web.listen-address=127.0.0.1:" + std::to_string(promPort)});
  ASSERT_TRUE(testsupport::WaitForPort(promPort, 30s)) << prometheus->Stderr();

  const std::map<std::string, std::string> wanted{
      {"right-password", "up"}, {"wrong-password", "down"}, {"client-certificate", "up"}, {"no-client-certificate", "down"}};
  std::map<std::string, TargetState> seen;
  for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
    seen = Targets(promPort);
    // The size check comes first: while targets are missing, the && below stops before seen[name]
    // could insert empty entries. A target not scraped yet has health "unknown", which matches
    // neither "up" nor "down", so the loop goes on.
    bool settled = seen.size() == wanted.size();
    for (const auto& [name, health] : wanted) settled = settled && seen[name].health == health;
    if (settled) break;
    std::this_thread::sleep_for(500ms);
  }
  // Reached on timeout too. A job that never appeared gets an empty state from seen[name] and
  // fails here with its name.
  for (const auto& [name, health] : wanted) {
    EXPECT_EQ(seen[name].health, health) << name << ": " << seen[name].lastError;
  }
  // "down" alone could also mean a broken handshake or a closed port; the 401 shows that TLS
  // worked and the password was what got refused.
  EXPECT_NE(seen["wrong-password"].lastError.find("401"), std::string::npos) << seen["wrong-password"].lastError;
  EXPECT_EQ(seen["right-password"].lastError, "");
  EXPECT_EQ(seen["client-certificate"].lastError, "");
  EXPECT_NE(seen["no-client-certificate"].lastError, "");

  // Prometheus has its data under dir, so it must have exited before the directory is removed.
  prometheus->Signal(SIGTERM);
  EXPECT_TRUE(prometheus->Wait(20s).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvath
