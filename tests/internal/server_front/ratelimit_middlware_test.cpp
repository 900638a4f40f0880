/*
 * Exercises the rate limit middleware as a plain function, with no server or network. Ratelimit
 * turns a limiter and a logger into a handler; each test passes it one request at a time and looks
 * at the error left on the request, the response, or the captured log. A request that may go on
 * leaves the response untouched, while a refused one carries both an error and a complete 429
 * answer. The limiter keeps its count between calls, so the order of the calls decides which of
 * them are refused.
 */
#include "internal/server/ratelimit_middlware.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/logger/logger.h"
#include "support/log_capture.h"

namespace corvath::server {
namespace {

using namespace std::chrono_literals;

class RatelimitHandler : public testing::Test {
 protected:

  struct Outcome {
    std::optional<errors::Error> error;
    httpserver::Response res;
  };
  // The handler reports through two channels: it writes the answer into out.res by way of the
  // request, and sets Error on the request. The error is copied out because req ends with this
  // function.
  static Outcome Pass(const HandlerFunc& handler) {
    httpserver::Request in;
    in.method = "GET";
    in.path = in.target = "/metrics";
    Outcome out;
    Request req{in, out.res, std::nullopt, {}};
    handler(req);
    out.error = req.Error;
    return out;
  }

  // "level|message" per entry, as logged.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const auto& e : log_.Entries()) out.push_back(std::string(logger::LevelText(e.level)) + "|" + e.message);
    return out;
  }

  // Must stay declared before serviceLog_, whose initialiser calls it; members are initialised in
  // the order of declaration.
  testsupport::LogCapture log_;
  logger::Logger serviceLog_ = log_.MakeLogger();
};

TEST_F(RatelimitHandler, LogsItsSettingsOnceWhenBuilt) {
  auto limiter = ratelimit::NewRateLimiter(1500ms, 7);
  ASSERT_TRUE(limiter.has_value());
  auto handler = Ratelimit(*limiter, serviceLog_);
  // Two requests follow the construction, so settings logged per request would make the list
  // longer than two entries.
  Pass(handler);
  Pass(handler);
  const std::vector<std::string> want = {
      "info|ratelimit middleware init",
      "debug|ratelimit middleware init rateLimitInterval: 1.5s, rateLimitSize: 7\n",
  };
  EXPECT_EQ(Logged(), want);
}

TEST_F(RatelimitHandler, LetsRequestsPassWhileTokensLastThenAnswers429) {
  // An hour between refills means that no token returns during the test, so exactly two requests
  // pass.
  auto limiter = ratelimit::NewRateLimiter(1h, 2);
  ASSERT_TRUE(limiter.has_value());
  auto handler = Ratelimit(*limiter, serviceLog_);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto passed = Pass(handler);
    EXPECT_FALSE(passed.error.has_value());
    // A passing request is left for the next handler: nothing written.
    EXPECT_EQ(passed.res.status, 200u);
    EXPECT_TRUE(passed.res.headers.empty());
    EXPECT_TRUE(passed.res.body.empty());
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto refused = Pass(handler);
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_TRUE(errors::Is(*refused.error, ratelimit::ErrRateLimited()));
    EXPECT_EQ(refused.res.status, 429u);
    EXPECT_EQ(refused.res.Header("Content-Type"), "text/html");
    EXPECT_EQ(refused.res.body, "rate limited");
  }
  // A refusal is not logged.
  EXPECT_EQ(Logged().size(), 2u);
}

TEST_F(RatelimitHandler, HandlerKeepsItsLimiterAlive) {
  // Declared outside the block so that it outlives the local limiter variable, which is destroyed
  // at the closing brace.
  HandlerFunc handler;
  {
    auto limiter = ratelimit::NewRateLimiter(1h, 1);
    ASSERT_TRUE(limiter.has_value());
    handler = Ratelimit(*limiter, serviceLog_);
  }
  EXPECT_FALSE(Pass(handler).error.has_value());
  // The second call must be refused: the handler still uses the one bucket of size 1, with the
  // first call's token gone from it.
  EXPECT_TRUE(Pass(handler).error.has_value());
}

}  // namespace
}  // namespace corvath::server
