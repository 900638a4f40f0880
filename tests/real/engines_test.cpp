// One corvath reading three real engines at once: the shared engine's REST
// service, the REST service of a second private engine with storage of its
// own, and the shared engine's tool. Each engine's containers appear under
// its engine label exactly as its own `ps` lists them; a service stopped
// fails that engine alone. And a user's rootless engine found by discovery.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "real_engine.h"

namespace corvath::realtest {
namespace {

namespace fs = std::filesystem;

// A second private engine holding two created containers.
class SecondEngine : public PrivateEngine {
 public:
  SecondEngine() {
    for (const std::string name : {"second-one", "second-two"}) {
      if (!problem_.empty()) return;
      if (auto r = RunCommand(Wrapper(), {"create", "--name", name, "localhost/corvath-busybox:latest", "true"});
          r.status != 0) {
        problem_ = "podman create " + name + " failed: " + r.err;
      }
    }
  }
};

// The container names an engine's own `ps -a` lists.
std::set<std::string> PsNames(const std::string& wrapper) {
  auto r = RunCommand(wrapper, {"ps", "-a", "--format", "{{.Names}}"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

std::set<std::string> InfoNames(const Exposition& e, const std::string& engine) {
  std::set<std::string> names;
  for (const Sample* s : e.Family("podman_container_info")) {
    if (s->labels.at("engine") == engine) names.insert(s->labels.at("name"));
  }
  return names;
}

std::map<std::string, double> Successes(const Exposition& e) {
  std::map<std::string, double> out;
  for (const Sample* s : e.Family("podman_scrape_collector_success")) out[s->labels.at("engine")] = s->value;
  return out;
}

TEST(RealEngines, EachEngineShowsItsOwnContainersAndFailsAlone) {
  REQUIRE_REAL_ENGINE();
  SecondEngine second;
  ASSERT_EQ(second.Problem(), "");
  const std::string sharedWrapper = RealEngine::Get().Wrapper();
  RestService sharedService(sharedWrapper), secondService(second.Wrapper());
  sharedService.Start();
  secondService.Start();

  Corvath corvath(sharedWrapper, "debug",
                  "engine:\n  mode: fast\nengines:\n  - {name: shared, socket: \"unix://" + sharedService.Socket() +
                      "\"}\n  - {name: second, socket: " + secondService.Socket() + "}\n  - {name: tool}\n");
  auto r = corvath.Scrape();
  ASSERT_EQ(r.status, 200) << corvath.Diagnostics();
  Exposition both = ParseExposition(r.body);
  EXPECT_TRUE(both.problems.empty()) << r.body;
  const std::map<std::string, double> allUp = {{"second", 1}, {"shared", 1}, {"tool", 1}};
  EXPECT_EQ(Successes(both), allUp) << corvath.Diagnostics();

  const std::set<std::string> sharedNames = PsNames(sharedWrapper), secondNames = PsNames(second.Wrapper());
  EXPECT_EQ(secondNames, (std::set<std::string>{"second-one", "second-two"}));
  EXPECT_EQ(InfoNames(both, "shared"), sharedNames);
  EXPECT_EQ(InfoNames(both, "tool"), sharedNames);
  EXPECT_EQ(InfoNames(both, "second"), secondNames);
  for (const auto& s : both.samples) EXPECT_EQ(s.labels.count("engine"), 1u) << s.name;

  secondService.Stop();
  auto after = corvath.Scrape();
  ASSERT_EQ(after.status, 200) << corvath.Diagnostics();
  Exposition oneDown = ParseExposition(after.body);
  EXPECT_EQ(Successes(oneDown), (std::map<std::string, double>{{"second", 0}, {"shared", 1}, {"tool", 1}}));
  EXPECT_EQ(InfoNames(oneDown, "shared"), sharedNames);
  EXPECT_EQ(InfoNames(oneDown, "tool"), sharedNames);
  EXPECT_TRUE(InfoNames(oneDown, "second").empty());
  EXPECT_TRUE(corvath.Proc().WaitForStderr("engine=second")) << corvath.Diagnostics();
}

// A user made for the test, whose rootless engine (subordinate ids through
// newuidmap, storage under a directory of the test's own) holds one created
// container and serves its REST socket where discovery looks for it:
// /run/user/<uid>/podman/podman.sock. Everything is removed at the end.
class RootlessUser {
 public:
  RootlessUser() : name_("corvrl" + std::to_string(::getpid() % 100000)), home_(testsupport::MakeTempDir()) {
    if (::access("/usr/bin/newuidmap", X_OK) != 0) {
      problem_ = "newuidmap is missing (package uidmap)";
      return;
    }
    if (auto r = RunCommand("/usr/sbin/useradd", {"-M", "-d", home_, "-s", "/usr/sbin/nologin", name_}); r.status != 0) {
      problem_ = "useradd failed: " + r.err;
      return;
    }
    made_ = true;
    uid_ = std::stoi(RunCommand("/usr/bin/id", {"-u", name_}).out);
    run_ = "/run/user/" + std::to_string(uid_);
    fs::create_directories(run_ + "/podman");
    for (const std::string& d : {home_, run_, run_ + "/podman"}) {
      RunCommand("/bin/chown", {name_ + ":", d});
    }
    fs::permissions(run_, fs::perms::owner_all);
    // The shared engine's image, handed over as an archive.
    const std::string image = home_ + "/busybox.tar";
    RealEngine::Get().Podman({"save", "-o", image, "localhost/corvath-busybox:latest"});
    RunCommand("/bin/chown", {name_ + ":", image});
    for (const std::vector<std::string>& args : {std::vector<std::string>{"load", "-i", image},
                                                  {"create", "--name", "rootless-one", "localhost/corvath-busybox:latest",
                                                   "true"}}) {
      if (auto r = Podman(args); r.status != 0) {
        problem_ = "rootless podman " + args[0] + " failed: " + r.err;
        return;
      }
    }
    service_ = testsupport::Process::Start("/usr/sbin/runuser", Command({"system", "service", "--time=0",
                                                                         "unix://" + Socket()}));
    for (int i = 0; i < 300 && !fs::exists(Socket()); ++i) std::this_thread::sleep_for(100ms);
    if (!fs::exists(Socket())) problem_ = "the rootless REST service did not come up: " + service_->Stderr();
  }
  ~RootlessUser() {
    if (service_) {
      service_->Signal(SIGTERM);
      service_->Wait(20s);
      service_.reset();
    }
    if (made_) {
      // What the rootless engine left running (its pause process) belongs to
      // this user alone.
      for (const auto& pid : Words(RunCommand("/usr/bin/ps", {"-u", name_, "-o", "pid="}).out)) ::kill(std::stoi(pid), SIGKILL);
      RunCommand("/usr/sbin/userdel", {name_});
    }
    std::error_code ec;
    if (!run_.empty()) fs::remove_all(run_, ec);
    fs::remove_all(home_, ec);
  }

  const std::string& Name() const { return name_; }
  const std::string& Problem() const { return problem_; }
  std::string Socket() const { return run_ + "/podman/podman.sock"; }
  CommandResult Podman(const std::vector<std::string>& args) const { return RunCommand("/usr/sbin/runuser", Command(args)); }

 private:
  std::vector<std::string> Command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"-u", name_, "--", "/usr/bin/env", "HOME=" + home_, "XDG_RUNTIME_DIR=" + run_,
                                     "/usr/bin/podman", "--root", home_ + "/storage", "--runroot", run_ + "/storage"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }

  std::string name_, home_, run_, problem_;
  int uid_ = -1;
  bool made_ = false;
  std::unique_ptr<testsupport::Process> service_;
};

// Discovery on the host's own /run finds the user's engine by its socket
// and names it after the user; corvath never runs the user's tool.
TEST(RealEngines, DiscoveryReadsARootlessEngineThroughItsSocket) {
  REQUIRE_REAL_ENGINE();
  RootlessUser user;
  ASSERT_EQ(user.Problem(), "");
  Corvath corvath(RealEngine::Get().Wrapper(), "debug", "discover_engines: true\n");
  auto r = corvath.Scrape();
  ASSERT_EQ(r.status, 200) << corvath.Diagnostics();
  Exposition e = ParseExposition(r.body);
  EXPECT_EQ(Successes(e)[user.Name()], 1) << corvath.Diagnostics();
  EXPECT_EQ(InfoNames(e, user.Name()), (std::set<std::string>{"rootless-one"}));
  EXPECT_TRUE(corvath.Proc().WaitForStderr("engine appeared")) << corvath.Diagnostics();
}

}  // namespace
}  // namespace corvath::realtest
