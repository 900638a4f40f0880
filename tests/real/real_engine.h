#pragma once

// Shared pieces of the real-engine tests: the private Podman engine this test
// process runs against (set up once, removed at the end even when a test
// fails), a corvath instance pointed at it, a reader of the text exposition
// and small JSON helpers for the engine's own answers.

#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"

namespace corvath::realtest {

using namespace std::chrono_literals;

struct CommandResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after timeout) and collects its output.
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = 120s);

// The engine of this test process: a rootful Podman with its own storage, run
// state and network config under a temp dir, filled by podman-env.sh with a
// busybox image, five containers (two running, one created, one exited with
// code 3, one in a pod), a pod, a volume and a network. When the environment
// variable CORVATH_REAL_ENGINE names a file, the engine is the one written
// there by `podman-env.sh up` and shared with the run's other test processes,
// so no test may change it.
class RealEngine {
 public:
  static RealEngine& Get();

  // Why the engine is unusable, or empty when it is ready.
  const std::string& Problem() const { return problem_; }
  bool Skipped() const { return skipped_; }

  const std::string& Dir() const { return dir_; }
  // The wrapper corvath is given as podman_path.
  std::string Wrapper() const { return dir_ + "/podman-wrapper"; }
  // The host port the "web" container publishes on 127.0.0.1.
  int PublishedPort() const { return publishedPort_; }

  // Runs the engine with args; a failed command fails the calling test.
  std::string Podman(const std::vector<std::string>& args) const;

  void SetUp();
  void TearDown();

 private:
  std::string dir_;
  std::string problem_;
  bool skipped_ = false;
  bool shared_ = false;
  std::string engineFile_;  // written by podman-env.sh up: dir and published port
  int publishedPort_ = 0;
};

// First statement of every real-engine test: skips when not root, fails with
// the reason when the engine could not be set up.
#define REQUIRE_REAL_ENGINE()                                                              \
  do {                                                                                     \
    if (::corvath::realtest::RealEngine::Get().Skipped())                                  \
      GTEST_SKIP() << ::corvath::realtest::RealEngine::Get().Problem();                    \
    ASSERT_EQ(::corvath::realtest::RealEngine::Get().Problem(), "")                        \
        << "the real Podman engine could not be set up";                                   \
  } while (0)

// A private engine of a test's own, beside the shared one: set up with the
// busybox image and no containers, named like the shared engine's runs so
// that a crashed run is swept, and torn down when destroyed.
class PrivateEngine {
 public:
  PrivateEngine();
  ~PrivateEngine();
  PrivateEngine(const PrivateEngine&) = delete;
  PrivateEngine& operator=(const PrivateEngine&) = delete;

  std::string Wrapper() const { return dir_ + "/podman-wrapper"; }
  // Why the engine is unusable, or empty when it is ready.
  const std::string& Problem() const { return problem_; }
  // `run -d` with args; a container that does not start fails the calling test.
  void RunDetached(const std::vector<std::string>& args) const;

 protected:
  std::string problem_;

 private:
  std::string dir_;
};

// A test suite whose tests start and stop containers: one private engine
// for the suite, made before its first test and removed after its last.
// Suites run one after another, so they take turns with the one pointer.
class OwnEngineTest : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Skips when not root; fails with the reason when the engine is unusable.
  void SetUp() override;
  static PrivateEngine& Engine() { return *engine_; }

 private:
  static PrivateEngine* engine_;
};

// Whether something accepts connections on the Unix socket.
bool SocketAnswers(const std::string& socket);

// A running corvath with its own config file, port and log file, whose
// engine tool (podman_path) is the wrapper of a RealEngine; extraConfig is
// appended to the config file.
class Corvath {
 public:
  explicit Corvath(const std::string& podmanPath, const std::string& logLevel = "debug",
                   const std::string& extraConfig = "");
  ~Corvath();

  int Port() const { return port_; }
  testsupport::Process& Proc() { return *proc_; }
  std::string Log() const;
  // Everything worth showing when a test fails: stderr and the log file.
  std::string Diagnostics() const;
  testsupport::HttpResponse Scrape(const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::Process> proc_;
};

// The wrapper of the engine in directory e with its events written to a
// file, so that they can be followed (the engines of these tests write
// none). Like the engine's own, it runs the binary Corvath mounts beside it,
// when there is one.
class EventsWrapper {
 public:
  explicit EventsWrapper(const std::string& e = RealEngine::Get().Dir()) : dir_(testsupport::MakeTempDir()) {
    testsupport::WriteFile(
        Path(),
        "#!/bin/sh\n"
        "export CONTAINERS_CONF=" + e + "/containers.conf CONTAINERS_STORAGE_CONF=" + e +
            "/storage.conf CONTAINERS_REGISTRIES_CONF=" + e + "/registries.conf\n"
            "real=/usr/bin/podman\n"
            "if [ -s \"" + dir_ + "/podman-real\" ]; then real=\"" + dir_ + "/podman-real\"; fi\n"
            "exec \"$real\" --root " + e + "/root --runroot " + e + "/runroot --tmpdir " + e +
            "/tmp --network-config-dir " + e + "/cni --events-backend file \"$@\"\n",
        0755);
    testsupport::WriteFile(dir_ + "/podman-real", "");  // where Corvath mounts the real binary
  }
  std::string Path() const { return dir_ + "/podman"; }
  const std::string& Dir() const { return dir_; }
  void Podman(const std::vector<std::string>& args) const {
    auto r = RunCommand(Path(), args);
    ASSERT_EQ(r.status, 0) << "podman " << testing::PrintToString(args) << ": " << r.err;
  }

 private:
  std::string dir_;
};

// The engine's REST service (`podman system service`) on a socket of its
// own, over the storage, run state and network config of the engine that
// wrapper runs (by default this test process's engine).
class RestService {
 public:
  explicit RestService(std::string wrapper = RealEngine::Get().Wrapper());
  ~RestService();

  const std::string& Socket() const { return socket_; }
  void Start();
  void Stop();
  // Stops or continues the service without ending it: a hung service.
  void Freeze(bool frozen);

 private:
  std::string wrapper_;
  std::string dir_;
  std::string socket_;
  std::unique_ptr<testsupport::Process> proc_;
};

// One sample of the text exposition.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Exposition {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // family name -> TYPE
  std::vector<std::string> problems;         // lines that did not read

  std::vector<const Sample*> Family(const std::string& name) const;
  // The one sample of the family whose label `label` is `value`; nullptr when
  // there is none (more than one fails the calling test).
  const Sample* Find(const std::string& name, const std::string& label, const std::string& value) const;
  std::set<std::string> FamilyNames() const;
  // name{label="value",...} of every sample, sorted.
  std::set<std::string> SeriesKeys() const;
};

Exposition ParseExposition(const std::string& text);

// The engine's JSON, parsed once and kept alive with its document.
struct Json {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
};
// Fails the calling test when the text is not JSON.
std::unique_ptr<Json> ParseJson(const std::string& text);
// nullptr when the text is not JSON (for answers polled until they are).
std::unique_ptr<Json> TryParseJson(const std::string& text);

std::string Str(simdjson::dom::element e, const char* key);
std::optional<double> Num(simdjson::dom::element e, const char* key);
// Unix seconds of an RFC 3339 time ("Z" or a numeric offset, optional fraction).
std::optional<int64_t> Rfc3339Seconds(const std::string& text);
std::string Short(const std::string& id);

}  // namespace corvath::realtest
