/*
 * Runs Parse on lists of arguments and checks the outcome it returns: with exit false the options
 * count, with exit true the message and status do. Most of the checks are tables that pair an
 * argument list with its expected result, and a failing row is named by its bracketed arguments.
 * The last test hands the parsed options on to CheckScrapeOptions, which edits them in place and
 * reports through a capturing logger.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/log_capture.h"

namespace corvath::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kArgv0 = "/usr/local/bin/corvath";

// The initialisers are the expected defaults, so a row whose second part is {} expects an
// untouched set of options. Changing a default in the parser means changing it here, in the rows
// that spell it out and in the help test.
struct Values {
  std::string scrapeUri;
  bool insecure = false;
  std::string configPath = "/etc/mireval/corvath.yaml";
  std::chrono::nanoseconds interval = 1s;
  int64_t size = 100;
  bool useRateLimit = false;
};

// Fills Values by position, so this order must follow the member order. Swapping the two bools,
// for instance, would still compile and compare the wrong flags.
Values Of(const Options& o) {
  return {o.ScrapeUri, o.Insecure, o.ConfigPath, o.RateLimitInterval, o.RateLimitSize, o.UseRateLimit};
}

// Brackets keep empty arguments and argument borders visible in a failure: {"--config", ""}
// becomes "[--config][]".
std::string Join(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(Flags, GoodCommandLinesSetTheirValuesAndLeaveTheRestAtDefaults) {
  // The rows cover the accepted spellings: a value as the next word, after '=' or attached to a
  // short flag as in "-c/p.yaml". A later "--no-insecure" undoes an earlier "--insecure", and
  // "1h30m" must equal 90min. An explicitly empty "--config" replaces the default path with an
  // empty one, and sizes of 0 and -5 pass through unchanged.
  const struct {
    std::vector<std::string> args;
    Values want;
  } cases[] = {
      {{}, {}},
      {{"-s", "http://h:9/m", "--insecure", "-c", "/tmp/a.yaml", "--rate_limit_interval=250ms", "--rate_limit_size", "5",
        "--use_ratelimit"},
       {"http://h:9/m", true, "/tmp/a.yaml", 250ms, 5, true}},
      {{"--scrape_uri=http://x", "--config=/b.yaml", "--rate_limit_interval", "1h30m"},
       {"http://x", false, "/b.yaml", 90min, 100, false}},
      {{"--insecure", "--no-insecure", "--use_ratelimit", "--no-use_ratelimit"}, {}},
      {{"--rate_limit_interval=0s", "--rate_limit_size=0"}, {"", false, "/etc/mireval/corvath.yaml", 0s, 0, false}},
      {{"-c/p.yaml", "--scrape_uri="}, {"", false, "/p.yaml", 1s, 100, false}},
      {{"--config", ""}, {"", false, "", 1s, 100, false}},
      {{"--rate_limit_size=-5"}, {"", false, "/etc/mireval/corvath.yaml", 1s, -5, false}},
  };
  for (const auto& c : cases) {
    ParseOutcome outcome = Parse(kArgv0, c.args);
    // ASSERT leaves the test at the first row that wrongly exits, so options are compared only
    // when parsing went through.
    ASSERT_FALSE(outcome.exit) << Join(c.args) << ": " << outcome.message;
    Values got = Of(outcome.options);
    EXPECT_EQ(got.scrapeUri, c.want.scrapeUri) << Join(c.args);
    EXPECT_EQ(got.insecure, c.want.insecure) << Join(c.args);
    EXPECT_EQ(got.configPath, c.want.configPath) << Join(c.args);
    EXPECT_EQ(got.interval, c.want.interval) << Join(c.args);
    EXPECT_EQ(got.size, c.want.size) << Join(c.args);
    EXPECT_EQ(got.useRateLimit, c.want.useRateLimit) << Join(c.args);
  }
}

TEST(Flags, MalformedCommandLinesEndWithStatusOneAndAShortError) {
  // In the row "-sx", "-c", the x is the value of -s, so the complaint is about -c, under its long
  // name. "--no-config" is unknown although "--no-insecure" is accepted, because --config takes a
  // value. A switch such as --use_ratelimit does not swallow the next word, which is then
  // unexpected.
  const struct {
    std::vector<std::string> args;
    // Just the middle of the message; the loop adds the program name in front and the hint behind.
    std::string what;
  } cases[] = {
      {{"--port", "9100"}, "unknown long flag '--port'"},
      {{"--port=9100"}, "unknown long flag '--port'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-p", "9100"}, "unknown short flag '-p'"},
      {{"extra"}, "unexpected extra"},
      {{"--insecure", "--", "extra"}, "unexpected extra"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c"}, "expected argument for flag '--config'"},
      {{"--scrape_uri"}, "expected argument for flag '--scrape_uri'"},
      {{"--rate_limit_size"}, "expected argument for flag '--rate_limit_size'"},
      {{"--rate_limit_size=abc"}, "invalid value \"abc\" for flag '--rate_limit_size': not an integer"},
      {{"--rate_limit_size", "1.5"}, "invalid value \"1.5\" for flag '--rate_limit_size': not an integer"},
      {{"--rate_limit_size=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag '--rate_limit_size': out of range"},
      {{"--rate_limit_interval=5"},
       "invalid value \"5\" for flag '--rate_limit_interval': time: missing unit in duration \"5\""},
      {{"--rate_limit_interval", "soon"},
       "invalid value \"soon\" for flag '--rate_limit_interval': time: invalid duration \"soon\""},
      {{"--config", "/a", "--config", "/b"}, "flag '--config' cannot be repeated"},
      {{"--insecure=maybe"}, "invalid value \"maybe\" for flag '--insecure'"},
      {{"-sx", "-c"}, "expected argument for flag '--config'"},
      {{"--use_ratelimit", "extra"}, "unexpected extra"},
  };
  for (const auto& c : cases) {
    ParseOutcome outcome = Parse(kArgv0, c.args);
    EXPECT_TRUE(outcome.exit) << Join(c.args);
    EXPECT_EQ(outcome.status, 1) << Join(c.args);
    // The whole text is compared, final newline included. For {"-x"} it is "corvath: error:
    // unknown short flag '-x', try --help" and a line end.
    EXPECT_EQ(outcome.message, "corvath: error: " + c.what + ", try --help\n") << Join(c.args);
  }
}

TEST(Flags, ApplicationNameIsTheBaseNameOfTheProgramPath) {
  for (const auto& [argv0, name] : std::vector<std::pair<const char*, std::string>>{
           {"/opt/tools/bin/podman-exporter", "podman-exporter"}, {"./corvath", "corvath"}, {"corvath", "corvath"}}) {
    // Errors and help both print the name, so both are checked for an absolute path, a "./" path
    // and a bare name.
    EXPECT_THAT(Parse(argv0, {"--bogus"}).message, StartsWith(name + ": error: ")) << argv0;
    EXPECT_THAT(Parse(argv0, {"--help"}).message, StartsWith("usage: " + name + " [<flags>]\n")) << argv0;
  }
}

TEST(Flags, HelpListsEveryFlagInRegistrationOrderAndEndsWithStatusZero) {
  for (const char* help : {"--help", "-h"}) {
    ParseOutcome outcome = Parse(kArgv0, {help});
    EXPECT_TRUE(outcome.exit);
    EXPECT_EQ(outcome.status, 0);
    const std::string& usage = outcome.message;
    const std::vector<std::string> inOrder = {
        "usage: corvath [<flags>]",
        "-h, --help",
        "Show context-sensitive help (also try --help-long and --help-man).",
        "-s, --scrape_uri=SCRAPE_URI",
        "Scrape URI",
        "--insecure",
        "Ignore server certificate if using https, Default: false.",
        "-c, --config=\"/etc/mireval/corvath.yaml\"",
        "Configuration file",
        "--rate_limit_interval=1s",
        "rate limit interval",
        "--rate_limit_size=100",
        "rate limit size",
        "--use_ratelimit",
        "use rate limit",
    };
    // Each search resumes where the previous match ended, which is what enforces the order. The
    // usage line is found at 0 and is 24 characters long, so the search for "-h, --help" begins at
    // 24.
    size_t at = 0;
    for (const auto& piece : inOrder) {
      size_t found = usage.find(piece, at);
      ASSERT_NE(found, std::string::npos) << "'" << piece << "' missing or out of order in:\n" << usage;
      at = found + piece.size();
    }
    // The two leading spaces matter: the description of --help itself mentions "--help-long" and
    // "--help-man" after a single space, so a search without them would find those mentions.
    EXPECT_THAT(usage, ::testing::Not(HasSubstr("  --help-long"))) << "hidden flags stay hidden";
    EXPECT_THAT(usage, ::testing::Not(HasSubstr("  --help-man")));
  }
}

TEST(Flags, HelpWinsOverOtherFlagsAndHiddenHelpVariantsWork) {
  ParseOutcome outcome = Parse(kArgv0, {"--insecure", "-h"});
  EXPECT_TRUE(outcome.exit);
  EXPECT_EQ(outcome.status, 0);

  // These two are left out of the normal help but still work. The man variant returns roff source,
  // which opens with a .TH title line and still shows the defaults.
  outcome = Parse(kArgv0, {"--help-long"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_THAT(outcome.message, StartsWith("usage: corvath [<flags>]"));

  outcome = Parse(kArgv0, {"--help-man"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_THAT(outcome.message, StartsWith(".TH corvath 1"));
  EXPECT_THAT(outcome.message, HasSubstr("--rate_limit_size=100"));
}

// Guards against flag values that outlive a call: the first parse changes three options and the
// second, given no arguments, must show the defaults for those same three.
TEST(Flags, ParsingAgainStartsFromTheDefaults) {
  ASSERT_FALSE(Parse(kArgv0, {"--insecure", "-c", "/x.yaml", "--rate_limit_size=7"}).exit);
  ParseOutcome again = Parse(kArgv0, {});
  ASSERT_FALSE(again.exit);
  EXPECT_FALSE(again.options.Insecure);
  EXPECT_EQ(again.options.ConfigPath, "/etc/mireval/corvath.yaml");
  EXPECT_EQ(again.options.RateLimitSize, 100);
}

TEST(CheckScrapeOptions, InvalidScrapeUriIsLoggedAndResetInsecureIsWarnedAbout) {
  // An empty URI is accepted silently, and an upper-case scheme is accepted with the text kept as
  // typed. "/metrics" parses but has no scheme, so the message ends after the colon, while
  // "host/metrics" already fails to parse and gets a different message. The fallback line ends in
  // a blank because the default URI is empty.
  const struct {
    std::vector<std::string> args;
    std::string wantUri;
    std::vector<std::string> wantLog;
  } cases[] = {
      {{}, "", {}},
      {{"-s", "HTTPS://Example.com:9443/metrics"}, "HTTPS://Example.com:9443/metrics", {}},
      {{"-s", "ftp://host/metrics"}, "", {"Invalid scrape uri: unsupported scheme: ftp", "Use default scrape uri: "}},
      {{"-s", "/metrics"}, "", {"Invalid scrape uri: unsupported scheme: ", "Use default scrape uri: "}},
      {{"-s", "host/metrics"},
       "",
       {"Invalid scrape uri: invalid URI format: parse \"host/metrics\": invalid URI for request",
        "Use default scrape uri: "}},
      {{"--insecure"}, "", {"Insecure mode enabled, this is not recommended for production use."}},
      {{"--insecure", "-s", "ftp://h"},
       "",
       {"Invalid scrape uri: unsupported scheme: ftp", "Use default scrape uri: ",
        "Insecure mode enabled, this is not recommended for production use."}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps messages of earlier rows out of the comparison.
    testsupport::LogCapture rec;
    logger::Logger log = rec.MakeLogger();
    ParseOutcome outcome = Parse(kArgv0, c.args);
    ASSERT_FALSE(outcome.exit);
    // Works on the options in place: a rejected URI must be empty afterwards.
    CheckScrapeOptions(outcome.options, log);
    EXPECT_EQ(outcome.options.ScrapeUri, c.wantUri) << Join(c.args);
    // Compares the whole sequence, so the URI messages must come before the insecure warning, and
    // one message too many fails as well.
    EXPECT_EQ(rec.Messages(), c.wantLog) << Join(c.args);
    for (const auto& e : rec.Entries()) EXPECT_EQ(e.level, logger::Level::Warning) << e.message;
  }
}

}  // namespace
}  // namespace corvath::config
