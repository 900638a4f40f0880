// The service spine in-process: the health answer, the metrics route's
// handler chain, the failure answer, the metrics-path check of the HTTP
// set-up, the exit once-guard and the signal task.
#include "internal/server/server.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/web_config.h"
#include "internal/settings/settings.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/signal.h"
#include "support/log_capture.h"

namespace corvath::server {
namespace {

// Where a server logs when its test does not look.
logger::Logger& Unwatched() {
  // Both objects are built on the first call, capture first because the logger is made from it,
  // and they are destroyed in reverse order at exit. The returned reference therefore stays good
  // for every server a test makes.
  static testsupport::LogCapture capture;
  static logger::Logger log = capture.MakeLogger();
  return log;
}

// Collects what the service logger handed to the code under test writes.
class WithCapturedLog : public ::testing::Test {
 protected:
  testsupport::LogCapture log_;
  // Must stay below log_: members are initialised in declaration order, and this initialiser calls
  // log_.
  logger::Logger serviceLog_ = log_.MakeLogger();
};

// The server settings of a configuration file holding yaml, checked as at
// start-up; a value of the wrong type is left out, as start-up does.
Settings SettingsOf(const std::string& yaml) {
  settings::Config written;
  (void)settings::DecodeConfig(yaml, written);
  return settings::Check(written).server;
}

// Each call makes its own registry, so no two servers share one. Tests that read the log pass
// their own logger; the others fall back to the shared one.
std::unique_ptr<Server> NewServer(std::string name = "corvath", logger::Logger& log = Unwatched(),
                                  Settings settings = {}, config::Options options = {}) {
  return std::make_unique<Server>(log, std::move(name), "1.0.0", std::move(settings), std::move(options),
                                  std::make_shared<prometheus::GatherRegistry>());
}

// The path is copied into r.path before it is moved into r.target; in the other order r.path would
// take a moved-from string. No headers are set, so a test that needs some adds them itself.
httpserver::Request Get(std::string path, std::string method = "GET") {
  httpserver::Request r;
  r.method = std::move(method);
  r.path = path;
  r.target = std::move(path);
  return r;
}

// The handler is called directly, without the routing, so the method reaches it unfiltered. Even
// HEAD gets the full body at this level, and the closing newline is part of the expected answer.
TEST(Healthz, AnswersTheSameJsonReportToEveryMethod) {
  auto s = NewServer();
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
    SCOPED_TRACE(method);
    httpserver::Response res;
    s->healthzHandler(res, Get("/healthz", method));
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_EQ(res.body, "{\"status\":\"ok\",\"message\":\"corvath is running normally.\"}\n");
  }
}

TEST(Healthz, EscapesTheServiceNameAsJsonThatIsSafeInsideHtml) {
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"<b>&</b>", "\\u003cb\\u003e\\u0026\\u003c/b\\u003e"},
      {"quote\" back\\slash", "quote\\\" back\\\\slash"},
      {"tab\tline\nbell\x07", "tab\\tline\\nbell\\u0007"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \\u2028"},
      {"bad\xff\xc3", "bad\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto s = NewServer(c.name);
    httpserver::Response res;
    s->healthzHandler(res, Get("/healthz"));
    EXPECT_EQ(res.body, "{\"status\":\"ok\",\"message\":\"" + c.message + " is running normally.\"}\n");
  }
}

TEST(RequestFail, WritesTheErrorTextAsHtmlWithTheGivenStatus) {
  httpserver::Request in = Get("/metrics");
  httpserver::Response out;
  // A content type is set beforehand to show that Fail replaces it instead of keeping what an
  // earlier handler chose.
  out.SetHeader("Content-Type", "application/json");
  Request r{in, out, errors::Error::New("rate limited"), {}};
  r.Fail(429);
  EXPECT_EQ(out.status, 429u);
  EXPECT_EQ(out.Header("Content-Type"), "text/html");
  EXPECT_EQ(out.body, "rate limited");

  // Without an error there is no text to write, but the status must still reach the client.
  httpserver::Response empty;
  Request none{in, empty, std::nullopt, {}};
  none.Fail(503);
  EXPECT_EQ(empty.status, 503u);
  EXPECT_EQ(empty.body, "");
}

TEST(MetricsRoute, RunsTheChainInOrderAndStopsAtTheFirstHandlerThatFails) {
  auto s = NewServer();
  std::vector<std::string> calls;
  // The inner lambda copies name, because the parameter is gone once pass returns, while the
  // handler runs later inside ServeHTTP. The calls vector outlives the request, so a reference is
  // enough.
  auto pass = [&](std::string name) { return [&calls, name](Request&) { calls.push_back(name); }; };
  auto refuse = [&](std::string name) {
    return [&calls, name](Request& r) {
      calls.push_back(name);
      r.Error = errors::Error::New("refused by " + name);
      r.Fail(429);
    };
  };
  s->Use({pass("a"), pass("b")});
  // A second Use adds to the first instead of replacing it. The run records a, b and c; c sets the
  // error and fails with 429, so d is never entered and the body stays c's text.
  s->Use({refuse("c"), pass("d")});

  httpserver::Response res;
  s->ServeHTTP(res, Get("/metrics"));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(res.status, 429u);
  EXPECT_EQ(res.Header("Content-Type"), "text/html");
  EXPECT_EQ(res.body, "refused by c") << "the exposition must not run after a refusal";
}

TEST(MetricsRoute, ServesTheExpositionWhenEveryHandlerLetsThrough) {
  auto s = NewServer();
  int passed = 0;
  s->Use({[&](Request& r) {
    ++passed;
    EXPECT_EQ(r.Request.path, "/metrics");
    // The request carries the handler list, and the exposition is not counted in it: one Use with
    // one handler gives a size of 1.
    EXPECT_EQ(r.handlers.size(), 1u);
  }});
  httpserver::Response res;
  s->ServeHTTP(res, Get("/metrics"));
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(res.status, 200u);
  // Only the start is compared, so further parameters may follow the charset.
  EXPECT_TRUE(res.Header("Content-Type").starts_with("text/plain; version=0.0.4; charset=utf-8"))
      << res.Header("Content-Type");
  // Get sends no Accept-Encoding, so the answer has to be uncompressed.
  EXPECT_EQ(res.Header("Content-Encoding"), "");
}

TEST_F(WithCapturedLog, HttpSetUpRefusesMetricsPathsThatCannotBeRouted) {
  // The first two lack the leading slash; the other three are the paths of the landing page, the
  // health answer and the icon. The quotes in the YAML below matter for the empty path, which
  // would otherwise be read as null and not as an empty string.
  for (std::string path : {"", "metrics", "/", "/healthz", "/favicon.ico"}) {
    SCOPED_TRACE("'" + path + "'");
    auto s = NewServer("corvath", serviceLog_, SettingsOf("metricsPath: '" + path + "'\n"));
    auto r = s->setupHttpServer();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("invalid metrics path \"" + path + "\""), std::string::npos) << r.error().Text();
    EXPECT_FALSE(s->HasHttpServer());
  }
  auto ok = NewServer("corvath", serviceLog_, SettingsOf("metricsPath: /stats\naddress: 0.0.0.0\nport: 9100\n"));
  ::testing::internal::CaptureStdout();
  auto r = ok->setupHttpServer();
  // The capture ends before the first assertion. A failing ASSERT returns from the test, and a
  // capture left open would break the next CaptureStdout, since googletest allows one at a time.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(ok->HasHttpServer());
  EXPECT_EQ(out, "Listening and serving corvath on [http://0.0.0.0:9100]\n");
  EXPECT_NE(log_.Text().find("msg=\"Server is running on 0.0.0.0:9100\""), std::string::npos) << log_.Text();
}

TEST_F(WithCapturedLog, HttpSetUpTakesTheListenAddressesInsteadOfAddressAndPort) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> flags;  // --web.listen-address
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a list", "listen: 127.0.0.1:9100\n", {}, "listen: expected a list of addresses such as [\"127.0.0.1:8080\"]"},
      {"empty", "listen: []\n", {}, "listen: expected at least one address"},
      {"no port", "listen: ['127.0.0.1:9100', '[::1]']\n", {}, "listen: address [::1]: missing port in address"},
      {"bad port", "listen: ['127.0.0.1:91000']\n", {}, "listen: address 127.0.0.1:91000: invalid port"},
      {"no bracket", "listen: ['[::1:9100']\n", {}, "listen: address [::1:9100: missing ']' in address"},
      {"flag without port", "", {"127.0.0.1:9100", "localhost"},
       "--web.listen-address: address localhost: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewServer("corvath", serviceLog_, SettingsOf(c.yaml), config::Options{.ListenAddresses = c.flags});
    ::testing::internal::CaptureStdout();
    auto r = s->setupHttpServer();
    // A refused set-up must not announce that it is listening.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_FALSE(s->HasHttpServer());
  }

  // The flags stand above a listen key, even a wrong one.
  auto flagged = NewServer("corvath", serviceLog_, SettingsOf("listen: []\n"),
                           config::Options{.ListenAddresses = {"127.0.0.1:9102", "[::1]:9102"}});
  ::testing::internal::CaptureStdout();
  auto byFlags = flagged->setupHttpServer();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Listening and serving corvath on [http://127.0.0.1:9102 http://[::1]:9102]\n");
  ASSERT_TRUE(byFlags) << byFlags.error().Text();

  auto ok = NewServer("corvath", serviceLog_,
                      SettingsOf("port: 1\nlisten: ['127.0.0.1:9100', '[::1]:9100', ':9101']\n"));  // port replaced
  ::testing::internal::CaptureStdout();
  auto r = ok->setupHttpServer();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(out, "Listening and serving corvath on [http://127.0.0.1:9100 http://[::1]:9100 http://:9101]\n");
  EXPECT_NE(log_.Text().find("msg=\"Server is running on 127.0.0.1:9100, [::1]:9100, :9101\""), std::string::npos)
      << log_.Text();
}

TEST(Exit, ClosesTheExitSignalOnceWhoeverCallsIt) {
  auto s = NewServer();
  EXPECT_FALSE(s->Exited());
  // The waiter may reach WaitForExit before or after the signal closes, and it has to return in
  // both cases.
  auto waiter = std::async(std::launch::async, [&] { s->WaitForExit(); });
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { s->Exit(); });
  for (auto& t : callers) t.join();
  // The time limit bounds only this check. A future from std::async waits for its task when
  // destroyed, so the test cannot end until WaitForExit has returned.
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(s->Exited());
  s->Exit();  // and once more, from this thread
  // Returns at once, because the signal stays closed after the first Exit.
  s->WaitForExit();
}

TEST_F(WithCapturedLog, HandleSignalsLogsTheFirstStopSignalByNameAndCallsBackOnce) {
  // Blocked here first, so the signal task inherits the mask and a signal
  // aimed at it can never take the default action.
  utils::BlockStopSignals();
  struct Case {
    int sig;
    std::string name;
  };
  for (const Case& c : {Case{SIGINT, "interrupt"}, Case{SIGTERM, "terminated"}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    std::promise<pthread_t> self;
    auto ready = self.get_future();
    std::thread task([&] {
      // The thread hands over its own id, so the test cannot aim at a thread that has not started.
      // If the signal arrives before HandleSignals waits for it, the inherited mask keeps it
      // pending and it is not lost.
      self.set_value(pthread_self());
      utils::HandleSignals([&] { ++calls; }, serviceLog_);
    });
    ASSERT_EQ(pthread_kill(ready.get(), c.sig), 0);
    // The join also checks that HandleSignals returns after one signal. The log keeps growing over
    // both rounds, but the names differ, so the second search cannot match the first round's line.
    task.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_NE(log_.Text().find("msg=\"service received signal: " + c.name + "\""), std::string::npos)
        << log_.Text();
  }
}

TEST_F(WithCapturedLog, RefusedCredentialsAreReportedOnTheLoggerTheWebConfigurationWasGiven) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/corvath-web-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/web.yml";
  // The 7 characters of the prefix and 53 more make the 60 of a bcrypt hash. The unnamed stream is
  // destroyed at the end of the statement, which flushes and closes the file before it is read.
  std::ofstream(path) << "basic_auth_users:\n  alice: '$2y$04$" << std::string(53, 'a') << "'\n";
  httpserver::ServerOptions options;
  auto applied = ApplyWebConfig(path, options, serviceLog_);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(applied) << applied.error().Text();
  ASSERT_TRUE(options.guard.onRefused);

  httpserver::Request anonymous = Get("/metrics");
  anonymous.remoteAddress = "127.0.0.8";
  options.guard.onRefused(anonymous);
  httpserver::Request wrong = Get("/metrics");
  wrong.remoteAddress = "127.0.0.9";
  wrong.headers = {{"Authorization", "Basic YWxpY2U6d3Jvbmc="}};
  options.guard.onRefused(wrong);
  // The whole log is compared: the request without credentials leaves no line and does not count,
  // so the wrong one is still attempts=1.
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"level=warning msg=\"Failed basic authentication\" attempts=1 source=127.0.0.9"});
}

}  // namespace
}  // namespace corvath::server
