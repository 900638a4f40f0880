/*
 * Tests the two ways the YAML configuration file is read. DecodeConfig lays the keys of a text
 * over a Config: a key of the wrong type is reported while the others are still stored, but text
 * that is not YAML stores nothing. Unpack takes a path and fills the small config::Settings record
 * with scrape_uri and insecure, leaving that record untouched on failure. The tables begin from
 * known values, so a key that should not have been written shows up as a difference. Config values
 * are compared through text made by Show and ShowSelection, so a field counts only if one of these
 * prints it or a test compares it directly.
 */
#include "internal/settings/file.h"

#include "internal/settings/unpack.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace corvath::settings {
namespace {

using settings::Config;
using settings::kDefaultConfig;
using settings::ReadConfigFile;

using namespace std::chrono_literals;
using logger::Level;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every field of Config, for readable failure messages.
std::string Show(const Config& c) {
  // Configs are compared by this text, so a field printed here is checked by each table that uses
  // it. The listen, collectors and containers keys are not part of it and have tests of their own
  // below. max_age is printed as the raw count of its duration.
  return "level=" + c.Logging.Level + " log_path=" + c.Logging.LogPath + " max_size=" + c.Logging.MaxSize +
         " max_age=" + std::to_string(c.Logging.MaxAge.count()) + " address=" + c.Address +
         " port=" + std::to_string(c.Port) + " metricsPath=" + c.MetricsPath + " podman_path=" + c.PodmanPath +
         " exporter_metrics=" + (c.ExporterMetrics ? "true" : "false");
}

// Starts from a copy of kDefaultConfig, so a row states only what its YAML changes and
// kDefaultConfig itself stays as it is.
Config With(const std::function<void(Config&)>& change) {
  Config c = kDefaultConfig;
  change(c);
  return c;
}

TEST(DecodeConfig, KeysTheTextHoldsOverlayTheRestKeepTheirValues) {
  // A bare number for max_age counts nanoseconds, so 90000000000 is 90s. Null values and unknown
  // keys change nothing, and keys are case-sensitive, so Log is not log. A text key takes an
  // unquoted 8080 or yes as written, while the same yes is true for exporter_metrics. Hexadecimal
  // 0x1F90 is 8080. Of two documents the first counts, of a repeated key the last. A port of -1
  // passes, as ranges are not the decoder's concern.
  const struct {
    const char* yaml;
    Config want;
  } cases[] = {
      {"port: 9100\n", With([](Config& c) { c.Port = 9100; })},
      {"", kDefaultConfig},
      {"# only a comment\n", kDefaultConfig},
      {"---\n", kDefaultConfig},
      {"log:\n  level: info\n  log_path: /tmp/x.log\n  max_size: 5MB\n  max_age: 30m\naddress: 0.0.0.0\nport: 9882\n"
       "metricsPath: /m\npodman_path: /opt/podman\n",
       With([](Config& c) {
         c.Logging = {"info", "/tmp/x.log", "5MB", 30min};
         c.Address = "0.0.0.0";
         c.Port = 9882;
         c.MetricsPath = "/m";
         c.PodmanPath = "/opt/podman";
       })},
      {"log: {max_age: 1h30m}\n", With([](Config& c) { c.Logging.MaxAge = 90min; })},
      {"log:\n  max_age: 90000000000\n", With([](Config& c) { c.Logging.MaxAge = 90s; })},
      {"log:\n  max_age: '168h'\n", kDefaultConfig},
      {"log:\n  max_age: 0\n", With([](Config& c) { c.Logging.MaxAge = 0s; })},
      {"log:\n", kDefaultConfig},
      {"port: ~\naddress:\nlog:\n  level: null\n", kDefaultConfig},
      {"scrape_uri: http://x\ninsecure: true\nunknown: [1, 2]\nLog: {level: info}\n", kDefaultConfig},
      {"address: 8080\nmetricsPath: yes\n", With([](Config& c) {
         c.Address = "8080";
         c.MetricsPath = "yes";
       })},
      {"port: 0x1F90\n", With([](Config& c) { c.Port = 8080; })},
      {"port: -1\n", With([](Config& c) { c.Port = -1; })},
      {"port: 1\n---\nport: 2\n", With([](Config& c) { c.Port = 1; })},
      {"port: 1\nport: 2\n", With([](Config& c) { c.Port = 2; })},
      {"exporter_metrics: true\n", With([](Config& c) { c.ExporterMetrics = true; })},
      {"exporter_metrics: yes\n", With([](Config& c) { c.ExporterMetrics = true; })},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so nothing stored by one row can hide a fault in the next.
    Config got = kDefaultConfig;
    auto result = DecodeConfig(c.yaml, got);
    EXPECT_TRUE(result.has_value()) << c.yaml << ": " << result.error().Text();
    EXPECT_EQ(Show(got), Show(c.want)) << c.yaml;
  }
}

TEST(DecodeConfig, WrongTypesAreReportedWhileEveryOtherKeyIsStored) {
  // The error has one line for each wrong key, with its line in the text, the YAML type found and
  // the type wanted. Long values are cut: the twenty digits of the port appear as seven and three
  // dots. Quoting matters, since "8080" in quotes is text and no port. A list or plain word in
  // place of the whole mapping gives one error and stores nothing.
  const struct {
    const char* yaml;
    Config want;
    const char* error;
  } cases[] = {
      {"port: \"8080\"\naddress: 0.0.0.0\n", With([](Config& c) { c.Address = "0.0.0.0"; }),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `8080` into int64"},
      {"address: 1.2.3.4\nport: 80.5\nlog:\n  level: info\n  max_age: soon\n",
       With([](Config& c) {
         c.Address = "1.2.3.4";
         c.Logging.Level = "info";
       }),
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `80.5` into int64\n"
       "  line 5: cannot unmarshal !!str `soon` into time.Duration"},
      {"port: 99999999999999999999\n", kDefaultConfig,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9999999...` into int64"},
      {"log: verbose\nport: 1\n", With([](Config& c) { c.Port = 1; }),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `verbose` into logger.Config"},
      {"address: [a, b]\nmetricsPath: {x: 1}\n", kDefaultConfig,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string\n"
       "  line 2: cannot unmarshal !!map into string"},
      {"- port: 9100\n", kDefaultConfig, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into exporter.Config"},
      {"hello\n", kDefaultConfig, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into exporter.Config"},
      {"exporter_metrics: sometimes\nport: 1\n", With([](Config& c) { c.Port = 1; }),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `sometimes` into bool"},
  };
  for (const auto& c : cases) {
    Config got = kDefaultConfig;
    auto result = DecodeConfig(c.yaml, got);
    ASSERT_FALSE(result.has_value()) << c.yaml;
    EXPECT_EQ(result.error().Text(), c.error) << c.yaml;
    // Compared even though decoding failed: the good keys before and after the wrong one must have
    // been stored, and the wrong one must have kept its default.
    EXPECT_EQ(Show(got), Show(c.want)) << c.yaml;
  }
}

TEST(DecodeConfig, TextThatIsNotYamlStoresNothing) {
  for (const char* yaml : {"address: 0.0.0.0\nport: [9100\n", "address: 0.0.0.0\n  port: 1\n bad: indent\n",
                           "address: 0.0.0.0\nport: 1: 2\n", "\tport: 1\n"}) {
    Config got = kDefaultConfig;
    auto result = DecodeConfig(yaml, got);
    ASSERT_FALSE(result.has_value()) << yaml;
    EXPECT_THAT(result.error().Text(), StartsWith("yaml: ")) << yaml;
    EXPECT_EQ(Show(got), Show(kDefaultConfig)) << yaml;
  }
}

// listen is a list of texts; anything else is a type error that is also
// kept apart (ListenNotAList) so that start-up stops instead of quietly
// serving on address and port.
TEST(DecodeConfig, ListenIsAListOfAddressesAndAnythingElseIsKeptApart) {
  using Addresses = std::optional<std::vector<std::string>>;
  const struct {
    const char* yaml;
    // No value and an empty list differ. An absent or null listen gives no value, so address and
    // port are used; "listen: []" gives an empty list, which Check later refuses for having no
    // address. A null item inside the list becomes an empty text.
    Addresses listen;
    // Set for a wrong type at either level: a plain text or mapping in place of the list, or a
    // list as one of its items. In these rows Listen itself stays without a value.
    bool notAList;
    const char* error;  // empty: decodes without one
  } cases[] = {
      {"port: 9100\n", std::nullopt, false, ""},
      {"listen:\n", std::nullopt, false, ""},
      {"listen: [\"127.0.0.1:8080\", \"[::1]:8080\"]\n", Addresses(std::vector<std::string>{"127.0.0.1:8080", "[::1]:8080"}), false, ""},
      {"listen:\n  - \":9100\"\n  - ~\n", Addresses(std::vector<std::string>{":9100", ""}), false, ""},
      {"listen: []\n", Addresses(std::vector<std::string>{}), false, ""},
      {"listen: 127.0.0.1:8080\n", std::nullopt, true,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `127.0.0...` into []string"},
      {"listen: {a: 1}\n", std::nullopt, true, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into []string"},
      {"listen:\n  - [a]\n", std::nullopt, true, "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config got = kDefaultConfig;
    auto result = DecodeConfig(c.yaml, got);
    // The result is asked for its error only when it has one; success counts as the empty text the
    // rows use.
    EXPECT_EQ(result ? std::string() : result.error().Text(), c.error);
    EXPECT_EQ(got.Listen, c.listen);
    EXPECT_EQ(got.ListenNotAList, c.notAList);
    EXPECT_EQ(got.Address, kDefaultConfig.Address) << "listen leaves address alone";
  }
}

// Prints kinds and list items in stored order, each followed by a comma, so a changed order, a
// repeated item or a missing one alters the text.
std::string ShowSelection(const Config& c) {
  std::string out = "collectors=";
  for (const auto& [kind, on] : c.Collectors) out += kind + (on ? ":on," : ":off,");
  const auto& k = c.Containers;
  out += " include=" + k.Include + " exclude=" + k.Exclude + " every=";
  for (const auto& l : k.LabelsOnEveryFamily) out += l + ",";
  out += " engine=";
  for (const auto& l : k.EngineLabels) out += l + ",";
  return out + " extra=" + (k.ExtraFamilies ? "true" : "false");
}

TEST(DecodeConfig, CollectorsAndContainersKeys) {
  // An unknown kind such as bogus is stored without complaint, because refusing it is left to
  // Check. One bad item spoils its list: engine_labels: [[a]] leaves the list at its default,
  // while include: x beside it is stored. A bare 1 is not accepted as a switch for extra_families.
  const struct {
    const char* yaml;
    Config want;
    bool typeError;
  } cases[] = {
      {"collectors:\n  pod: false\n  image: true\n  bogus: no\n",
       With([](Config& c) { c.Collectors = {{"pod", false}, {"image", true}, {"bogus", false}}; }), false},
      // A wrong-typed switch keeps the kind on, and its name for the check.
      {"collectors:\n  volume: sometimes\n  pod: off\n",
       With([](Config& c) { c.Collectors = {{"volume", true}, {"pod", false}}; }), true},
      {"collectors: [pod]\n", kDefaultConfig, true},
      {"containers:\n  include: 'web-.*'\n  exclude: '.+-infra'\n  labels_on_every_family: [name, image]\n"
       "  engine_labels: ['*']\n  extra_families: true\n",
       With([](Config& c) {
         c.Containers = {.Include = "web-.*", .Exclude = ".+-infra", .LabelsOnEveryFamily = {"name", "image"},
                         .EngineLabels = {"*"}, .ExtraFamilies = true};
       }),
       false},
      {"containers:\n  engine_labels:\n    - com.docker.compose.project\n    - app\n",
       With([](Config& c) { c.Containers.EngineLabels = {"com.docker.compose.project", "app"}; }), false},
      // Wrong types keep the defaults while the other keys are stored.
      {"containers:\n  labels_on_every_family: name\n  engine_labels: [[a]]\n  extra_families: 1\n  include: x\n",
       With([](Config& c) { c.Containers.Include = "x"; }), true},
      {"containers: yes\n", kDefaultConfig, true},
      {"containers:\ncollectors:\n", kDefaultConfig, false},
  };
  for (const auto& c : cases) {
    Config got = kDefaultConfig;
    auto result = DecodeConfig(c.yaml, got);
    // Only whether there was a type error is checked; the exact messages are covered by the table
    // further up.
    EXPECT_EQ(result.has_value(), !c.typeError) << c.yaml;
    if (!result) {
      EXPECT_THAT(result.error().Text(), StartsWith("yaml: unmarshal errors:")) << c.yaml;
    }
    EXPECT_EQ(ShowSelection(got), ShowSelection(c.want)) << c.yaml;
    // Decoding again stores the same, not the lists twice.
    Config again = got;
    (void)DecodeConfig(c.yaml, again);
    // The second decoding starts from the result of the first, so appending to the stored lists
    // instead of replacing them would show here as doubled items.
    EXPECT_EQ(ShowSelection(again), ShowSelection(got)) << c.yaml;
  }
}

// Keys meant for Config, such as port and log, are skipped without an error, since both readers
// share one file. Keys that are absent leave the "before" value alone, and a second document is
// not looked at.
TEST(Unpack, ReadsTheFirstDocumentOfTheConfiguredFile) {
  std::string dir = testsupport::MakeTempDir();
  const struct {
    const char* content;
    config::Settings want;
  } cases[] = {
      {"scrape_uri: https://podman.local/metrics\ninsecure: true\nport: 9100\nlog: {level: info}\n",
       {"https://podman.local/metrics", true}},
      {"insecure: yes\n", {"before", true}},
      {"scrape_uri: http://a\n---\nscrape_uri: http://b\n", {"http://a", false}},
      {"port: 1\n", {"before", false}},
      {"---\n", {"before", false}},
  };
  for (const auto& c : cases) {
    // c is a reference into cases, so the pointer difference is the row's index and gives each row
    // its own file.
    std::string path = dir + "/" + std::to_string(&c - cases) + ".yaml";
    testsupport::WriteFile(path, c.content);
    testsupport::LogCapture rec;
    logger::Logger log = rec.MakeLogger();
    config::Settings got{"before", false};
    auto result = Unpack(path, got, log);
    ASSERT_TRUE(result.has_value()) << c.content << ": " << result.error().Text();
    EXPECT_EQ(got.ScrapeUri, c.want.ScrapeUri) << c.content;
    EXPECT_EQ(got.Insecure, c.want.Insecure) << c.content;
    // Success is silent; a log entry here would mean a message on each good start.
    EXPECT_TRUE(rec.Entries().empty()) << c.content;
  }
}

TEST(Unpack, FailuresGiveTheErrorAndLeaveTheRecordAsItWas) {
  std::string dir = testsupport::MakeTempDir();
  // A file without a document, empty or only comments, is an error called EOF, although
  // DecodeConfig accepts the same text and "---" alone passes in the test above. In the third row
  // scrape_uri is good and insecure is wrong.
  const struct {
    const char* content;
    const char* error;  // prefix
  } cases[] = {
      {"", "EOF"},
      {"# nothing but comments\n\n# here\n", "EOF"},
      {"scrape_uri: http://new\ninsecure: maybe\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool"},
      {"insecure: \"true\"\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool"},
      {"- scrape_uri: http://x\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Settings"},
      {"just words\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just words` into config.Settings"},
      {"scrape_uri: [http://x\n", "yaml: line "},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/" + std::to_string(&c - cases) + ".yaml";
    testsupport::WriteFile(path, c.content);
    testsupport::LogCapture rec;
    logger::Logger log = rec.MakeLogger();
    config::Settings got{"kept", false};
    auto result = Unpack(path, got, log);
    ASSERT_FALSE(result.has_value()) << c.content;
    EXPECT_THAT(result.error().Text(), StartsWith(c.error)) << c.content;
    // A prefix would also accept a longer message that begins with EOF, so these rows are compared
    // in full.
    if (std::string(c.error) == "EOF") {
      EXPECT_EQ(result.error().Text(), "EOF");
    }
    // The new scrape_uri of the third row must not be stored because insecure failed beside it.
    // This is the opposite of DecodeConfig, which keeps the good keys.
    EXPECT_EQ(got.ScrapeUri, "kept") << c.content;
    EXPECT_FALSE(got.Insecure) << c.content;
    EXPECT_TRUE(rec.Entries().empty()) << c.content;
  }
}

// The configuration file is optional for Unpack: its absence is reported in the log, the caller
// gets success, and the record keeps the values it came with.
TEST(Unpack, MissingFileIsLoggedAndNoError) {
  std::string path = testsupport::MakeTempDir() + "/absent.yaml";
  testsupport::LogCapture rec;
  logger::Logger log = rec.MakeLogger();
  config::Settings got{"kept", true};
  EXPECT_TRUE(Unpack(path, got, log).has_value());
  EXPECT_EQ(got.ScrapeUri, "kept");
  auto entries = rec.Entries();
  // Asserted before indexing. The order matters too: the error naming the path comes first, then
  // the debug entry.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, Level::Error);
  EXPECT_EQ(entries[0].message, path + " file not found");
  EXPECT_EQ(entries[1].level, Level::Debug);
  EXPECT_EQ(entries[1].message, "Use default config");
}

TEST(Unpack, FileThatCannotBeOpenedIsLoggedAndGivenBack) {
  // A socket exists but refuses to be opened, even for root.
  std::string path = testsupport::MakeTempDir() + "/sock.yaml";
  // Only bind is needed to create the file; nothing listens on it. Opening a socket's path with
  // open fails with ENXIO, whose text is "no such device or address". Removing permissions would
  // not do, because root ignores them.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array; snprintf writes no more than fits and ends the text with a
  // zero byte.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  testsupport::LogCapture rec;
  logger::Logger log = rec.MakeLogger();
  config::Settings got;
  auto result = Unpack(path, got, log);
  ::close(fd);
  // Unlike a missing file, one that exists but cannot be opened is an error for the caller, and it
  // is logged as well.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "open " + path + ": no such device or address");
  auto entries = rec.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::Error);
  EXPECT_EQ(entries[0].message, "Failed to open config file: open " + path + ": no such device or address");
}

TEST(Unpack, DirectoryIsADecodeError) {
  std::string dir = testsupport::MakeTempDir();
  testsupport::LogCapture rec;
  logger::Logger log = rec.MakeLogger();
  config::Settings got;
  auto result = Unpack(dir, got, log);
  ASSERT_FALSE(result.has_value());
  // A directory can be opened for reading; it is the read that fails. The message therefore begins
  // with "read" rather than "open", and nothing is logged, just as for a decoding error.
  EXPECT_EQ(result.error().Text(), "read " + dir + ": is a directory");
  EXPECT_TRUE(rec.Entries().empty());
}

TEST(Unpack, FileOverTheSizeCapIsAReadError) {
  // Sparse, so the test writes nothing yet the file is one byte past the cap.
  std::string path = testsupport::MakeTempDir() + "/big.yaml";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The cap is 16 << 20 = 16777216 bytes and the file gets 16777217. ftruncate extends it without
  // writing data. A file of exactly the cap is not tried here.
  ASSERT_EQ(::ftruncate(fd, (off_t{16} << 20) + 1), 0);
  ::close(fd);
  const std::string want = "read " + path + ": larger than 16 MiB";

  // ReadConfigFile and Unpack must refuse the file with the same text, so the size cap holds
  // whichever of them is used.
  auto read = ReadConfigFile(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), want);

  testsupport::LogCapture rec;
  logger::Logger log = rec.MakeLogger();
  config::Settings got{"kept", true};
  auto result = Unpack(path, got, log);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), want);
  // A file over the cap is refused as a whole; it is not cut off and decoded in part, and the
  // record stays as it was.
  EXPECT_EQ(got.ScrapeUri, "kept");
  EXPECT_TRUE(rec.Entries().empty());
}

}  // namespace
}  // namespace corvath::settings
