// The built service with a web configuration file: TLS, basic auth and extra
// headers on every path, refused connections of the wrong kind, and start-up
// stopped by a bad file. curl and openssl are the clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/certs.h"
#include "support/process.h"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using ::testing::HasSubstr;

// The defaults describe a request that brought no answer. Tests that expect a refusal rely on
// this, as status then stays different from 200.
struct CurlResult {
  int exit = -1;     // curl's exit status (0: an answer came)
  int status = 0;    // HTTP status
  std::string headers;
  std::string body;
};

// One request with curl; extra are curl options ("--cacert", path, "-u", ...).
CurlResult Curl(const std::string& url, const std::vector<std::string>& extra) {
  // Each request gets a directory of its own, so headers or a body left by an earlier one cannot
  // be mistaken for this answer.
  const std::string dir = testsupport::MakeTempDir();
  // The body and headers go to files, which leaves the status code printed by -w as the only text
  // on stdout. curl gives up by itself after 60 seconds, well before the 90 second wait below runs
  // out.
  std::vector<std::string> args{"-s", "-o", dir + "/body", "-D", dir + "/headers", "-w", "%{http_code}", "--max-time", "60"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto p = Process::Start("curl", args);
  CurlResult r;
  // A curl that does not finish in time is reported as -1, the same as the default.
  r.exit = p->Wait(90s).value_or(-1);
  // curl prints 000 when no HTTP answer came, which becomes 0.
  r.status = std::atoi(p->Stdout().c_str());
  // A failed handshake can end curl before it has created these files, so each is read only if it
  // exists.
  if (std::filesystem::exists(dir + "/headers")) r.headers = testsupport::ReadFile(dir + "/headers");
  if (std::filesystem::exists(dir + "/body")) r.body = testsupport::ReadFile(dir + "/body");
  std::filesystem::remove_all(dir);
  return r;
}

// A service with a web configuration file beside its configuration.
struct Instance {
  std::string dir;
  // Set even when the file is left out, because the error message is expected to name this path.
  std::string webConfig;
  int port = 0;
  std::unique_ptr<Process> proc;

  // No webText: the file is left out.
  explicit Instance(std::optional<std::string> webText) {
    testsupport::EnsureFixedConfig();
    dir = testsupport::MakeTempDir();
    std::filesystem::create_directories(dir + "/engine");
    port = testsupport::FreePort();
    webConfig = dir + "/web.yml";
    // An empty text still writes a file, which differs from leaving it out: the first gives a
    // plain HTTP service, the second stops start-up.
    if (webText) testsupport::WriteFile(webConfig, *webText);
    // The configuration names the web file in either case, so a missing one is a real start-up
    // error and not just an unused option.
    testsupport::WriteFile(dir + "/corvath.yaml", "address: 127.0.0.1\nport: " + std::to_string(port) +
                                                      "\nlog:\n  level: debug\n  log_path: " + dir +
                                                      "/exporter.log\npodman_path: " CORVATH_FAKE_PODMAN
                                                      "\nweb_config_file: " + webConfig + "\n");
    proc = Process::Start(CORVATH_BINARY, {"-c", dir + "/corvath.yaml"}, {"FAKE_PODMAN_DIR=" + dir + "/engine"});
  }
  ~Instance() {
    // Lets go of the process before the directory that holds its log and configuration is deleted.
    proc.reset();
    std::error_code ec;
    // The error_code form reports a failed removal instead of throwing, and an exception leaving a
    // destructor would end the whole test program.
    std::filesystem::remove_all(dir, ec);
  }
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }
  std::string Log() const { return testsupport::ReadFile(dir + "/exporter.log"); }
};

// Shares one set of certificates and one password with its hash among the tests, since making them
// starts outside programs. The static helpers return pieces of web configuration and of curl
// options, which tests join together. Each test starts its own Instance, so no service is shared.
class ServerTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new testsupport::TestCertificates(testsupport::MakeTestCertificates());
    // A password made here and its hash from htpasswd, as the README shows.
    password_ = new std::string("pw-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr)));
    // -n prints the entry instead of writing a file, -b takes the password from the command line
    // and -B selects bcrypt. Cost 4 is the lowest bcrypt allows, which keeps the many logins of
    // these tests quick.
    auto p = Process::Start("htpasswd", {"-nbBC", "4", "prometheus", *password_});
    // An empty result, meaning a timeout, also compares unequal to 0 and so ends up here.
    if (p->Wait(60s) != 0) throw std::runtime_error("htpasswd failed: " + p->Stderr());
    std::string line = p->Stdout();
    // Takes what lies between the first colon and the end of that line. In "ab:xyz\n" the colon is
    // at 2 and the newline at 6, so 6 - 2 - 1 = 3 characters are taken from position 3.
    hash_ = new std::string(line.substr(line.find(':') + 1, line.find('\n') - line.find(':') - 1));
  }
  static void TearDownTestSuite() {
    // Has to come before the delete, as the path is stored in the object.
    std::filesystem::remove_all(certs_->dir);
    delete certs_;
    delete password_;
    delete hash_;
  }

  // extraTls continues the tls_server_config mapping, so its lines need an indent of two spaces
  // and a closing newline. Users() and other sections start at the left margin and can simply be
  // appended.
  static std::string TlsConfig(const std::string& extraTls = "") {
    return "tls_server_config:\n  cert_file: " + certs_->server.cert + "\n  key_file: " + certs_->server.key + "\n" +
           extraTls;
  }
  // The single quotes make YAML take the hash literally.
  static std::string Users() { return "basic_auth_users:\n  prometheus: '" + *hash_ + "'\n"; }
  static std::vector<std::string> Trust() { return {"--cacert", certs_->caCert}; }
  // An empty argument stands for the real password, so this helper cannot be used to try an empty
  // one.
  static std::vector<std::string> Login(std::string password = "") {
    return {"--cacert", certs_->caCert, "-u", "prometheus:" + (password.empty() ? *password_ : password)};
  }

  static testsupport::TestCertificates* certs_;
  static std::string* password_;
  static std::string* hash_;
};
testsupport::TestCertificates* ServerTlsTest::certs_ = nullptr;
std::string* ServerTlsTest::password_ = nullptr;
std::string* ServerTlsTest::hash_ = nullptr;

TEST_F(ServerTlsTest, EveryPathAsksForCredentialsAndCarriesTheExtraHeaders) {
  Instance svc(TlsConfig() + Users() +
               "http_server_config:\n  http2: true\n  headers:\n    Strict-Transport-Security: max-age=31536000\n");
  ASSERT_TRUE(testsupport::WaitForPort(svc.port)) << svc.proc->Stderr();
  // The announced address must say https, which shows that the TLS section was taken up and not
  // merely read.
  EXPECT_TRUE(svc.proc->WaitForStdout("Listening and serving corvath on [https://127.0.0.1:" + std::to_string(svc.port) + "]"))
      << svc.proc->Stdout();

  for (const std::string path : {"/metrics", "/healthz", "/", "/favicon.ico", "/elsewhere"}) {
    SCOPED_TRACE(path);
    // No credentials, a wrong password and an unknown user must all get the same answer, so the
    // reply does not tell whether a user name exists. "/elsewhere" is refused with 401 as well,
    // which means the login is checked before the route.
    for (const auto& creds : {Trust(), Login("wrong"), std::vector<std::string>{"--cacert", certs_->caCert, "-u", "nobody:x"}}) {
      auto r = Curl(svc.Url("https", path), creds);
      // curl without -f treats an HTTP error status as a completed request, so 0 here means that
      // the TLS connection itself worked.
      EXPECT_EQ(r.exit, 0);
      EXPECT_EQ(r.status, 401);
      // Including the line end pins the whole value: nothing may follow "Basic".
      EXPECT_THAT(r.headers, HasSubstr("WWW-Authenticate: Basic\r\n"));
      EXPECT_THAT(r.headers, HasSubstr("Strict-Transport-Security: max-age=31536000\r\n"));
      EXPECT_EQ(r.body, "Unauthorized\n");
    }
    auto ok = Curl(svc.Url("https", path), Login());
    // Once logged in, the unknown path shows its normal 404, and the extra header is still
    // expected on it.
    EXPECT_EQ(ok.status, path == "/elsewhere" ? 404 : 200) << ok.headers;
    EXPECT_THAT(ok.headers, HasSubstr("Strict-Transport-Security: max-age=31536000\r\n"));
    EXPECT_THAT(ok.headers, ::testing::Not(HasSubstr("WWW-Authenticate")));
  }
  auto scrape = Curl(svc.Url("https", "/metrics"), Login());
  EXPECT_THAT(scrape.body, HasSubstr("podman_scrape_collector_success"));
}

TEST_F(ServerTlsTest, BasicAuthWithoutTlsServesPlainHttp) {
  // With no TLS section the service speaks plain HTTP but still asks for the login.
  Instance svc(Users());
  ASSERT_TRUE(testsupport::WaitForPort(svc.port)) << svc.proc->Stderr();
  EXPECT_EQ(Curl(svc.Url("http", "/healthz"), {}).status, 401);
  EXPECT_EQ(Curl(svc.Url("http", "/healthz"), {"-u", "prometheus:" + *password_}).status, 200);
}

TEST_F(ServerTlsTest, WrongKindsOfConnectionAreRefusedAndServingGoesOn) {
  Instance tls(TlsConfig());
  // An empty web file is valid and gives neither TLS nor a login.
  Instance plain("");
  ASSERT_TRUE(testsupport::WaitForPort(tls.port)) << tls.proc->Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(plain.port)) << plain.proc->Stderr();

  // Plain HTTP to the TLS port: a plain-text 400, then the connection closes.
  std::string answer = testsupport::RawExchange(tls.port, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.0 400 Bad Request")) << answer;
  // Random bytes: closed without an answer worth reading.
  testsupport::RawExchange(tls.port, std::string(300, '\x16'), 5s);
  // A TLS hello to the plain port: 400 and closed.
  auto hello = Curl(plain.Url("https", "/healthz"), Trust());
  // The handshake cannot complete against a plain port, so curl must fail before any HTTP status
  // exists.
  EXPECT_NE(hello.exit, 0);

  // Asking both services again after the bad connections shows that each still accepts new ones,
  // which a running process alone would not prove.
  EXPECT_EQ(Curl(tls.Url("https", "/healthz"), Trust()).status, 200);
  EXPECT_EQ(Curl(plain.Url("http", "/healthz"), {}).status, 200);
  EXPECT_TRUE(tls.proc->Running());
  EXPECT_TRUE(plain.proc->Running());
}

TEST_F(ServerTlsTest, ClientCertificatesAreCheckedWhenAskedFor) {
  Instance svc(TlsConfig("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + certs_->caCert + "\n"));
  ASSERT_TRUE(testsupport::WaitForPort(svc.port)) << svc.proc->Stderr();
  const std::vector<std::string> withClient{"--cacert", certs_->caCert, "--cert", certs_->client.cert, "--key", certs_->client.key};
  // This client presents a certificate too, so the test tells verifying a certificate apart from
  // merely requiring one.
  const std::vector<std::string> withStranger{"--cacert", certs_->caCert, "--cert", certs_->stranger.cert, "--key", certs_->stranger.key};
  EXPECT_EQ(Curl(svc.Url("https", "/healthz"), withClient).status, 200);
  // Only "not 200" is checked, which leaves open at what point of the connection the refusal
  // reaches curl.
  EXPECT_NE(Curl(svc.Url("https", "/healthz"), Trust()).status, 200);
  EXPECT_NE(Curl(svc.Url("https", "/healthz"), withStranger).status, 200);
  // Repeats the good request to show that the two refusals did not stop the service from accepting
  // valid clients.
  EXPECT_EQ(Curl(svc.Url("https", "/healthz"), withClient).status, 200);
}

TEST_F(ServerTlsTest, ABadWebConfigurationStopsStartUpWithTheReason) {
  const std::string dir = certs_->dir;
  struct Case {
    std::string text;
    std::string reason;
  };
  // The first case pairs the server's certificate with the client's key: both files exist, but
  // they do not belong together. The last one misspells a key, which must be rejected instead of
  // ignored.
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: " + dir + "/server.crt\n  key_file: " + dir + "/client.key\n",
       "does not match certificate file"},
      {"basic_auth_users:\n  prometheus: plain\n", "prometheus: the password hash is not a bcrypt hash"},
      {"tls_server_config:\n  cert_fil: x\n", "unknown key \"cert_fil\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Instance svc(c.text);
    // Waits for the exit rather than for the port, since a service that refuses its configuration
    // should end by itself.
    auto status = svc.proc->Wait(20s);
    ASSERT_TRUE(status.has_value()) << c.text;
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(svc.proc->Stderr(), HasSubstr(c.reason));
    // The message must name the file as well as the reason.
    EXPECT_THAT(svc.proc->Stderr(), HasSubstr(svc.webConfig));
  }
  Instance missing(std::nullopt);
  // The optional is compared directly with 1, so a service that is still running after 20 seconds
  // fails the check too.
  EXPECT_EQ(missing.proc->Wait(20s), 1);
  EXPECT_THAT(missing.proc->Stderr(), HasSubstr("open " + missing.webConfig + ": no such file or directory"));
}

}  // namespace
}  // namespace corvath
