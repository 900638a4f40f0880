// Several engines: the engines keys as start-up reads them, the engine label
// on descriptors and samples, and the engine sockets found under a root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "internal/metrics/engines/discovery.h"
#include "internal/metrics/engines/engines.h"
#include "support/captured_rest.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace corvath::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sends one fixed family, and one whose descriptor it makes while collecting.
class TwoFamilies final : public prometheus::Collector {
 public:
  void Describe(prometheus::DescSink& sink) override { sink.Send(fixed_); }
  void Collect(const prometheus::GatherContext&, prometheus::SampleSink& sink) override {
    sink.Send(*prometheus::NewConstMetric(fixed_, prometheus::ValueType::Gauge, 2, {"c0c0"}));
    // A new descriptor at every call, one that Describe did not announce. The wrapper therefore
    // has to add its label during collection as well, and can't rely on what it saw while
    // describing.
    auto made = prometheus::NewDesc("podman_made", "Made while collecting.", {"id", "label_team"});
    sink.Send(*prometheus::NewConstMetric(made, prometheus::ValueType::Counter, 3, {"c0c0", "web"}));
  }

 private:
  prometheus::DescPtr fixed_ = prometheus::NewDesc("podman_fixed", "A fixed family.", {"id"});
};

TEST(EngineLabelled, TheEngineLabelComesLastOnDescriptorsAndSamples) {
  EngineLabelled labelled("alice", std::make_shared<TwoFamilies>());
  prometheus::VectorDescSink descs;
  labelled.Describe(descs);
  // Only the fixed family is described; podman_made first shows up in Collect.
  ASSERT_EQ(descs.descs.size(), 1u);
  EXPECT_EQ(descs.descs[0]->fqName, "podman_fixed");
  EXPECT_EQ(descs.descs[0]->help, "A fixed family.");
  EXPECT_THAT(descs.descs[0]->variableLabels, ElementsAre("id", "engine"));

  // Collects twice to show that the result does not depend on the first round: labels are not
  // added a second time, and the fixed family keeps its descriptor.
  for (int scrape = 0; scrape < 2; ++scrape) {
    prometheus::VectorSampleSink samples;
    labelled.Collect({}, samples);
    ASSERT_EQ(samples.samples.size(), 2u);
    const auto& fixed = samples.samples[0];
    // Compares pointers, not contents: samples must reuse the very descriptor that Describe sent.
    EXPECT_EQ(fixed.desc, descs.descs[0]) << "the described descriptor is the one sent";
    EXPECT_THAT(fixed.labelValues, ElementsAre("c0c0", "alice"));
    EXPECT_EQ(fixed.value, 2);
    const auto& made = samples.samples[1];
    EXPECT_EQ(made.desc->fqName, "podman_made");
    EXPECT_THAT(made.desc->variableLabels, ElementsAre("id", "label_team", "engine"));
    // Values follow the order of the label names, so {"c0c0", "web"} becomes {"c0c0", "web",
    // "alice"}.
    EXPECT_THAT(made.labelValues, ElementsAre("c0c0", "web", "alice"));
    EXPECT_EQ(made.type, prometheus::ValueType::Counter);
    EXPECT_EQ(made.value, 3);
  }
}

// A unix socket bound at path (its file stays until removed).
void BindSocket(const std::string& path) {
  // bind creates the socket file but not the directories above it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; addr was zeroed, so the path stays
  // terminated. The path has to fit in that space.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  ::close(fd);
}

// Gives each test an empty root directory in place of the system's and a logger whose entries can
// be read back. User names come from a function passed in, so the uids need no accounts on the
// machine.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. Root is needed because the tests hand
    // files to other uids with chown.
    if (::geteuid() != 0) GTEST_SKIP() << "sockets of other users need root to make";
    root_ = testsupport::MakeTempDir();
  }
  void TearDown() override {
    // TearDown runs after a skip too, when root_ was not yet set.
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Knows two users, 4242 as alice and 4343 as bob; any other uid has no login name.
  Discovery Make() {
    return Discovery({.root = root_, .userName = [](uid_t uid) -> std::optional<std::string> {
                        if (uid == 4242) return "alice";
                        if (uid == 4343) return "bob";
                        return std::nullopt;
                      }},
                     log_);
  }
  // The uid in the path says whose socket it should be, and Scan holds the file's owner against
  // it.
  std::string UserSocket(uid_t uid) { return root_ + "/user/" + std::to_string(uid) + "/podman/podman.sock"; }
  // The messages logged, each with its engine or socket field.
  std::vector<std::string> Logged() {
    // Turns each entry into one line of level, message and the chosen fields in logged order, such
    // as "info engine gone engine=alice socket=...". Other fields are left out, so adding one does
    // not break the tests.
    std::vector<std::string> lines;
    for (const auto& e : capture_.Entries()) {
      std::string line = std::string(logger::LevelText(e.level)) + " " + e.message;
      for (const auto& f : e.fields) {
        if (f.key == "engine" || f.key == "socket" || f.key == "error") line += " " + f.key + "=" + std::get<std::string>(f.value);
      }
      lines.push_back(line);
    }
    return lines;
  }

  std::string root_;
  testsupport::LogCapture capture_;
  // Declared after capture_, which has to exist before it can make the logger.
  logger::Logger log_ = capture_.MakeLogger();
};

TEST_F(DiscoveryTest, EnginesAppearingAndGoingAreLoggedOnceEach) {
  auto discovery = Make();
  EXPECT_THAT(discovery.Scan(), IsEmpty());

  BindSocket(root_ + "/podman/podman.sock");
  BindSocket(UserSocket(4242));
  // The tests run as root, so a new socket belongs to uid 0 and would be refused as alice's until
  // its owner is changed. The system socket stays with root.
  ASSERT_EQ(::chown(UserSocket(4242).c_str(), 4242, 4242), 0);
  const std::vector<FoundEngine> both = {{"system", root_ + "/podman/podman.sock"}, {"alice", UserSocket(4242)}};
  EXPECT_EQ(discovery.Scan(), both);
  // A second look at the same sockets must give the same result and log nothing.
  EXPECT_EQ(discovery.Scan(), both);

  std::filesystem::remove(UserSocket(4242));
  EXPECT_EQ(discovery.Scan(), std::vector<FoundEngine>{both[0]});
  EXPECT_EQ(discovery.Scan(), std::vector<FoundEngine>{both[0]});

  // Five scans leave three lines, one for each change. The log names alice before system, although
  // Scan lists the system engine first.
  EXPECT_THAT(Logged(), ElementsAre("info engine appeared engine=alice socket=" + both[1].socket,
                                    "info engine appeared engine=system socket=" + both[0].socket,
                                    "info engine gone engine=alice socket=" + both[1].socket));
}

TEST_F(DiscoveryTest, ASocketThatIsNotItsUsersIsRefusedWithOneWarning) {
  struct Case {
    std::string name;
    // Puts the unacceptable thing at the path where the user's socket is looked for.
    std::function<void(const std::string& socket)> plant;
    std::string error;
  } cases[] = {
      {"owned by another user",
       [](const std::string& s) {
         BindSocket(s);
         ASSERT_EQ(::chown(s.c_str(), 4343, 4343), 0);
       },
       "owned by uid 4343, not by uid 4242"},
      {"owned by root", [](const std::string& s) { BindSocket(s); }, "owned by uid 0, not by uid 4242"},
      {"not a socket",
       [](const std::string& s) {
         std::filesystem::create_directories(std::filesystem::path(s).parent_path());
         testsupport::WriteFile(s, "");
         ASSERT_EQ(::chown(s.c_str(), 4242, 4242), 0);
       },
       "not a socket"},
      {"a link to a socket of the user's",
       [this](const std::string& s) {
         // The target is a real socket owned by the right user, so it would pass if the link were
         // followed. The refusal shows that the link itself is examined.
         BindSocket(root_ + "/elsewhere.sock");
         ASSERT_EQ(::chown((root_ + "/elsewhere.sock").c_str(), 4242, 4242), 0);
         std::filesystem::create_directories(std::filesystem::path(s).parent_path());
         std::filesystem::create_symlink(root_ + "/elsewhere.sock", s);
       },
       "not a socket"},
      {"in a linked directory",
       [this](const std::string& s) {
         // Here the socket has the right type and owner, and the fault lies in the directory: the
         // user's podman entry is a link to one elsewhere under the root.
         BindSocket(root_ + "/bobs/podman.sock");
         ASSERT_EQ(::chown((root_ + "/bobs/podman.sock").c_str(), 4242, 4242), 0);
         std::filesystem::create_directories(std::filesystem::path(s).parent_path().parent_path());
         std::filesystem::create_directory_symlink(root_ + "/bobs", std::filesystem::path(s).parent_path());
       },
       "not a directory; links are not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What earlier cases planted would get in the way, so each starts with an empty root. Its own
    // capture lets the warnings be counted from zero.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    testsupport::LogCapture capture;
    logger::Logger log = capture.MakeLogger();
    // Every uid has a name here, so a refusal can't come from a missing login name.
    Discovery discovery({.root = root_, .userName = [](uid_t) -> std::optional<std::string> { return "alice"; }},
                        log);
    c.plant(UserSocket(4242));
    EXPECT_THAT(discovery.Scan(), IsEmpty());
    // The second scan meets the same refused path and must stay silent, which the count of one
    // entry below confirms.
    EXPECT_THAT(discovery.Scan(), IsEmpty());
    const auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), 1u) << "one warning, when first seen";
    EXPECT_EQ(entries[0].level, logger::Level::Warning);
    EXPECT_EQ(entries[0].message, "engine socket refused");
    EXPECT_THAT(capture.Text(), ::testing::HasSubstr(c.error)) << capture.Text();
  }
}

// A user whose login name is "system" cannot pass for the rootful engine.
TEST_F(DiscoveryTest, ANameTakenAlreadyIsRefused) {
  testsupport::LogCapture capture;
  logger::Logger log = capture.MakeLogger();
  Discovery discovery({.root = root_, .userName = [](uid_t) -> std::optional<std::string> { return "system"; }}, log);
  BindSocket(root_ + "/podman/podman.sock");
  BindSocket(UserSocket(4242));
  ASSERT_EQ(::chown(UserSocket(4242).c_str(), 4242, 4242), 0);
  // The rootful engine keeps the name and the user's socket is left out, though its type and owner
  // are right.
  EXPECT_EQ(discovery.Scan(), (std::vector<FoundEngine>{{"system", root_ + "/podman/podman.sock"}}));
  // The captured text shows quotes inside a value with a backslash before them, hence the doubled
  // escapes.
  EXPECT_THAT(capture.Text(), ::testing::HasSubstr("the name \\\"system\\\" is taken by " + root_ + "/podman/podman.sock"));
}

TEST_F(DiscoveryTest, AUserWithoutALoginNameIsRefusedOnlyWhenThereIsASocket) {
  auto discovery = Make();
  // A directory without a socket is no engine, so the unknown uid is not worth a warning yet.
  std::filesystem::create_directories(root_ + "/user/5000/podman");
  EXPECT_THAT(discovery.Scan(), IsEmpty());
  EXPECT_THAT(capture_.Entries(), IsEmpty());
  BindSocket(UserSocket(5000));
  ASSERT_EQ(::chown(UserSocket(5000).c_str(), 5000, 5000), 0);
  EXPECT_THAT(discovery.Scan(), IsEmpty());
  EXPECT_THAT(Logged(), ElementsAre("warning engine socket refused socket=" + UserSocket(5000) +
                                    " error=uid 5000 has no login name"));
}

// Polls until cond holds, for at most a while.
template <typename Cond>
bool Eventually(Cond cond) {
  // At most 500 waits of 10ms, about five seconds besides the time cond takes. The condition is
  // asked once more at the end, so it must be repeatable and still hold then.
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// The set follows the sockets while scrapes read it; a scrape always sees a
// whole set, each engine with its own success.
TEST_F(DiscoveryTest, TheSetFollowsTheSocketsWhileScrapesRun) {
  EngineSettings base;
  // These settings serve the listed engine and, as the defaults, also the engine that discovery
  // finds.
  base.disabledKinds = {"container", "image", "pod", "network", "volume"};
  EngineEntry listed{.name = "listed", .settings = base};
  // Nothing serves this socket, so the listed engine stays in the set and fails each scrape.
  listed.settings.socket = root_ + "/listed.sock";
  logger::Logger service = capture_.MakeLogger();
  auto set = std::make_shared<EngineSet>(
      std::vector<EngineEntry>{listed},
      EngineSetSettings{.logs = {.service = service, .collectors = log_},
                        .defaults = base,
                        .discovery = DiscoverySettings{.root = root_, .interval = std::chrono::milliseconds(20)}});
  // Names is called on this pointer from the test's thread while the scraper collects; set keeps
  // the object alive for both.
  EngineSet* engines = set.get();
  EXPECT_THAT(engines->Names(), ElementsAre("listed"));

  std::atomic<bool> done{false};
  // The thread uses done and set by reference, and both are declared before it, so its joining
  // destructor runs first. The loop ends only through done, which is why the checks below are
  // EXPECT: an ASSERT returning early would leave the join waiting for good.
  std::jthread scraper([&] {
    while (!done) {
      prometheus::VectorSampleSink sink;
      set->Collect({}, sink);
    }
  });
  const std::string socket = root_ + "/podman/podman.sock";
  // The server's socket can be bound only in a directory that exists.
  std::filesystem::create_directories(root_ + "/podman");
  auto server = std::make_unique<testsupport::UnixServer>(socket, testsupport::CapturedRestAnswer);
  // With a scan every 20ms the new engine should soon join the set, after the listed one.
  EXPECT_TRUE(Eventually([&] { return engines->Names() == std::vector<std::string>{"listed", "system"}; }));

  prometheus::VectorSampleSink sink;
  set->Collect({}, sink);
  std::map<std::string, double> success;
  for (const auto& s : sink.samples) {
    // The engine label comes last, so the last value is the engine's name. The listed engine gives
    // 0 and the found one 1, showing that one engine's failure does not touch the other's result.
    if (s.desc->fqName == "podman_scrape_collector_success") success[s.labelValues.back()] = s.value;
    EXPECT_EQ(s.desc->variableLabels.back(), "engine") << s.desc->fqName;
  }
  EXPECT_EQ(success, (std::map<std::string, double>{{"listed", 0}, {"system", 1}}));

  // The server goes first and then its file; remove does not fail if the file is already gone.
  // Discovery must then drop the engine while scrapes still run.
  server.reset();
  std::filesystem::remove(socket);
  EXPECT_TRUE(Eventually([&] { return engines->Names() == std::vector<std::string>{"listed"}; }));
  // Lets the scraper leave its loop, so that its destructor can join it.
  done = true;
}

}  // namespace
}  // namespace corvath::metrics
