/*
 * Brings up real Podman engines, runs corvath against them and turns the output of both into
 * values that tests can check. A GoogleTest environment sets up the process-wide engine before the
 * first test and tears it down after the last, while a suite that needs its own gets one from
 * PrivateEngine. Engine set-up failures are kept as a problem text instead of thrown, so a test
 * has to look at it before it uses the engine. Scrape bodies then go through ParseExposition, and
 * the engine's JSON through ParseJson or TryParseJson, to be read with Str and Num.
 */
#include "real_engine.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvath::realtest {

namespace fs = std::filesystem;
using testsupport::Process;

namespace {

const std::string kEnvScript = std::string(CORVATH_SOURCE_DIR) + "/tests/real/podman-env.sh";
const std::string kGuard = std::string(CORVATH_SOURCE_DIR) + "/tests/real/podman-guard";

// Keeps the end of s, since a failing command's last lines tell the most: of 5000 bytes the first
// 1000 are dropped.
std::string Tail(const std::string& s, size_t n = 4000) { return s.size() <= n ? s : s.substr(s.size() - n); }

// Runs of earlier test processes that died before their tear-down (a crash,
// a ctest time-out) leave containers running; remove those whose owner is gone.
void SweepAbandonedRuns() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("corvath-real.", 0) != 0) continue;
    std::ifstream f(entry.path() / "owner.pid");
    pid_t owner = 0;
    // A directory with no readable PID is left alone: its owner may be between making it and
    // writing the file.
    if (!(f >> owner) || owner <= 0) continue;
    // Signal 0 sends nothing and only asks whether the PID exists. ESRCH alone proves the owner
    // gone; EPERM, for one, means it lives under another user. A reused PID merely keeps the
    // directory until a later sweep.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    RunCommand(kEnvScript, {"teardown", entry.path().string()});
  }
}

}  // namespace

// Failures come back in the result and do not throw: a program that cannot be started leaves its
// reason in err, and one that outlasts the timeout gets status -1 with the output it had written
// so far.
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  CommandResult r;
  std::unique_ptr<Process> p;
  try {
    p = Process::Start(program, args);
  } catch (const std::exception& e) {
    r.err = e.what();
    return r;
  }
  auto st = p->Wait(timeout);
  // Tests whether there is a status at all, so an exit code of 0 is not taken for a time-out.
  r.status = st ? *st : -1;
  r.out = p->Stdout();
  r.err = p->Stderr();
  return r;
}

RealEngine& RealEngine::Get() {
  static RealEngine engine;
  return engine;
}

void RealEngine::SetUp() {
  if (::geteuid() != 0) {
    skipped_ = true;
    problem_ = "the real-engine tests run a rootful Podman engine and need root; skipped";
    return;
  }
  SweepAbandonedRuns();
  // Under ctest the engine is the run's shared one; run by hand, this process
  // makes its own the same way, and owns it.
  const char* shared = std::getenv("CORVATH_REAL_ENGINE");
  // A variable that is set but empty counts as unset, so this process then makes and owns an
  // engine.
  shared_ = shared != nullptr && *shared != '\0';
  engineFile_ = shared_ ? shared : testsupport::MakeTempDir() + "/engine";
  if (!shared_) {
    auto up = RunCommand(kEnvScript, {"up", engineFile_}, 300s);
    if (up.status != 0) {
      problem_ = "podman-env.sh up failed (status " + std::to_string(up.status) + "): " + Tail(up.err);
      return;
    }
  }
  // The file holds two fields parted by white space, the engine's directory and its published
  // port. With only the first present, dir_ would already be filled, hence the clear() on failure.
  std::ifstream f(engineFile_);
  if (!(f >> dir_ >> publishedPort_)) {
    dir_.clear();
    problem_ = "no engine is named in " + engineFile_ + ": see the output of the test real.engine.up";
  }
}

void RealEngine::TearDown() {
  // A shared engine belongs to the whole run, and so does the directory its file lies in.
  // engineFile_ is empty when SetUp stopped at the root check; after a failed "up" it is set, so
  // "down" still runs on what was begun.
  if (shared_ || engineFile_.empty()) return;
  auto r = RunCommand(kEnvScript, {"down", engineFile_}, 300s);
  if (r.status != 0) std::fprintf(stderr, "podman-env.sh down failed: %s\n", Tail(r.err).c_str());
  std::error_code ec;
  fs::remove_all(fs::path(engineFile_).parent_path(), ec);
  dir_.clear();
  engineFile_.clear();
}

std::string RealEngine::Podman(const std::vector<std::string>& args) const {
  auto r = RunCommand(Wrapper(), args);
  std::string line;
  for (const auto& a : args) line += " " + a;
  // A failure is recorded but does not end the test: the caller still gets whatever stdout there
  // was and must cope with an empty string.
  EXPECT_EQ(r.status, 0) << "podman" << line << " failed: " << Tail(r.err);
  return r.out;
}

namespace {

// GoogleTest takes ownership of the registered object and calls its SetUp and TearDown once around
// all the tests of a pass.
class RealEngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { RealEngine::Get().SetUp(); }
  void TearDown() override { RealEngine::Get().TearDown(); }
};

// Registered before main runs, as GoogleTest environments are meant to be.
[[maybe_unused]] ::testing::Environment* const kEngineEnvironment =
    ::testing::AddGlobalTestEnvironment(new RealEngineEnvironment);

}  // namespace

// ---------------------------------------------------------------- private engine

PrivateEngine::PrivateEngine() {
  // mkdtemp writes the final name into this array, so it cannot be a string literal. The prefix is
  // the one SweepAbandonedRuns looks for.
  char tmpl[] = "/tmp/corvath-real.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    problem_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // Written before the script runs, so a sweep by another test process sees a living owner, and a
  // later one can clear up if this process dies. The temporary stream closes, and so flushes, at
  // the end of the statement.
  std::ofstream(dir_ + "/owner.pid") << ::getpid();
  // "setup" has to succeed before "image" is tried. On failure dir_ stays set, so the destructor
  // tears down a half-made engine too.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"setup", dir_}, {"image", dir_}}) {
    if (auto r = RunCommand(kEnvScript, args, 300s); r.status != 0) {
      problem_ = "podman-env.sh " + args[0] + " failed: " + r.err;
      return;
    }
  }
}

PrivateEngine::~PrivateEngine() {
  if (!dir_.empty()) RunCommand(kEnvScript, {"teardown", dir_}, 300s);
}

void PrivateEngine::RunDetached(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"run", "-d"};
  all.insert(all.end(), args.begin(), args.end());
  CommandResult r = RunCommand(Wrapper(), all);
  EXPECT_EQ(r.status, 0) << r.err;
}

// One engine serves every test of the suite, so containers left by one test are there for the
// next.
PrivateEngine* OwnEngineTest::engine_ = nullptr;

void OwnEngineTest::SetUpTestSuite() { engine_ = new PrivateEngine; }

void OwnEngineTest::TearDownTestSuite() {
  delete engine_;
  engine_ = nullptr;
}

void OwnEngineTest::SetUp() {
  // Asked before Problem(), so that a run without root is reported as skipped and not as failed.
  if (::geteuid() != 0) GTEST_SKIP() << "the real engine runs rootful";
  ASSERT_EQ(engine_->Problem(), "");
}

// ---------------------------------------------------------------- REST service

RestService::RestService(std::string wrapper)
    : wrapper_(std::move(wrapper)), dir_(testsupport::MakeTempDir()), socket_(dir_ + "/podman.sock") {}

RestService::~RestService() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Tries for about 30 s, 300 times 100 ms, until the socket takes a connection; --time=0 keeps the
// service from ending when idle. The ASSERT leaves only this method, so the caller's test goes on
// unless it checks for the failure.
void RestService::Start() {
  proc_ = Process::Start(wrapper_, {"system", "service", "--time=0", "unix://" + socket_});
  for (int i = 0; i < 300 && !SocketAnswers(socket_); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(SocketAnswers(socket_)) << "the REST service did not come up\n" << proc_->Stderr();
}

// May be called again, or before Start: the destructor relies on that after a test has stopped the
// service itself.
void RestService::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  if (!proc_->Wait(20s)) proc_->Signal(SIGKILL);
  proc_.reset();
}

// Needs a started service. Thaw it before Stop: a stopped process does not act on SIGTERM, so Stop
// would wait its full 20 s and then kill it.
void RestService::Freeze(bool frozen) { proc_->Signal(frozen ? SIGSTOP : SIGCONT); }

// True means that something listens, not that it replies: the kernel completes the connection
// itself, so a frozen service still passes while its backlog has room.
bool SocketAnswers(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// ---------------------------------------------------------------- corvath

Corvath::Corvath(const std::string& podmanPath, const std::string& logLevel, const std::string& extraConfig) {
  testsupport::EnsureFixedConfig();
  dir_ = testsupport::MakeTempDir();
  port_ = testsupport::FreePort();
  const std::string config = dir_ + "/corvath.yaml";
  // extraConfig is appended at the top level of the YAML, so it must start with an unindented key,
  // such as "engine:\n  mode: fast\n".
  testsupport::WriteFile(config, "log:\n  level: " + logLevel + "\n  log_path: " + dir_ +
                                     "/corvath.log\naddress: 127.0.0.1\nport: " + std::to_string(port_) +
                                     "\nmetricsPath: /metrics\npodman_path: " + podmanPath + "\n" + extraConfig);
  // corvath runs in a private mount namespace where /usr/bin/podman is a
  // guard that fails every command, and the real binary sits beside the
  // wrapper: an engine command that ignores podman_path fails the scrape
  // instead of asking the host's own engine.
  const std::string engineDir = fs::path(podmanPath).parent_path().string();
  // The real binary must be bound to podman-real first; the other way round, podman-real would
  // show the guard. In the script $1 is podman-real and $2 the guard, and after "shift 2" the rest
  // is corvath's own command line. unshare and sh each exec the next program, so the PID stays the
  // same and signals reach corvath itself.
  proc_ = Process::Start("/usr/bin/unshare",
                         {"-m", "/bin/sh", "-c",
                          "mount --bind /usr/bin/podman \"$1\" && mount --bind \"$2\" /usr/bin/podman && shift 2 && "
                          "exec \"$@\"",
                          "sh", engineDir + "/podman-real", kGuard, CORVATH_BINARY, "-c", config},
                         {"PODMAN_GUARD_LOG=" + dir_ + "/guard.log"});
  if (!testsupport::WaitForPort(port_, 20s)) {
    ADD_FAILURE() << "corvath did not listen on 127.0.0.1:" << port_ << "\n" << Diagnostics();
  }
}

Corvath::~Corvath() {
  if (proc_ && proc_->Running()) {
    proc_->Signal(SIGTERM);
    if (!proc_->Wait(10s)) proc_->Signal(SIGKILL);
  }
  // The process goes before its directory, which holds the log it writes.
  proc_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Corvath::Log() const { return testsupport::ReadFile(dir_ + "/corvath.log"); }

// Also works once corvath has exited, as long as proc_ is held. Each part is cut to its last 4000
// bytes.
std::string Corvath::Diagnostics() const {
  return "--- corvath stderr ---\n" + Tail(proc_->Stderr()) + "\n--- corvath log ---\n" + Tail(Log()) +
         "\n--- engine commands that ignored podman_path ---\n" + Tail(testsupport::ReadFile(dir_ + "/guard.log"));
}

testsupport::HttpResponse Corvath::Scrape(const std::vector<std::pair<std::string, std::string>>& headers) const {
  return testsupport::HttpGet(port_, "/metrics", headers);
}

// ---------------------------------------------------------------- exposition

namespace {

// Reads a label value in double quotes starting at s[i] == '"'; i ends after
// the closing quote.
bool ReadQuoted(const std::string& s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      if (++i >= s.size()) return false;
      char e = s[i];
      if (e == 'n') out += '\n';
      else if (e == '\\' || e == '"') out += e;
      else return false;
    } else {
      out += c;
    }
  }
  return false;
}

// Strict on purpose, so that malformed output shows up. From a{x="1",y="2"} 5 it takes the name a,
// two labels and the value 5. On false the sample may be half filled and is to be dropped.
bool ReadSample(const std::string& line, Sample& sample) {
  size_t i = 0;
  while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
  sample.name = line.substr(0, i);
  if (sample.name.empty()) return false;
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      size_t eq = line.find('=', i);
      if (eq == std::string::npos) return false;
      std::string key = line.substr(i, eq - i);
      i = eq + 1;
      std::string value;
      if (!ReadQuoted(line, i, value)) return false;
      if (!sample.labels.emplace(key, value).second) return false;  // a label twice
      if (i < line.size() && line[i] == ',') ++i;
    }
    if (i >= line.size()) return false;
    ++i;
  }
  if (i >= line.size() || line[i] != ' ') return false;
  std::string rest = line.substr(i + 1);
  if (rest.find(' ') != std::string::npos) return false;  // no time stamps are sent
  if (rest == "+Inf") sample.value = HUGE_VAL;
  else if (rest == "-Inf") sample.value = -HUGE_VAL;
  else if (rest == "NaN") sample.value = NAN;
  else {
    char* end = nullptr;
    sample.value = std::strtod(rest.c_str(), &end);
    // The whole text must be a number: nothing after the space fails the first test, "12abc" the
    // second.
    if (end == rest.c_str() || *end != '\0') return false;
  }
  return true;
}

}  // namespace

Exposition ParseExposition(const std::string& text) {
  Exposition e;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream t(line.substr(7));
      std::string name, type;
      t >> name >> type;
      e.types[name] = type;
      continue;
    }
    if (line[0] == '#') continue;
    // A line that does not parse is kept as it stands and reading goes on, so one bad line hides
    // no others; callers have to check problems themselves.
    Sample s;
    if (ReadSample(line, s)) e.samples.push_back(std::move(s));
    else e.problems.push_back(line);
  }
  return e;
}

// The pointers lead into samples, so they hold only while this Exposition lives and its samples
// are not changed.
std::vector<const Sample*> Exposition::Family(const std::string& name) const {
  std::vector<const Sample*> out;
  for (const auto& s : samples) {
    if (s.name == name) out.push_back(&s);
  }
  return out;
}

const Sample* Exposition::Find(const std::string& name, const std::string& label, const std::string& value) const {
  const Sample* found = nullptr;
  for (const auto& s : samples) {
    if (s.name != name) continue;
    auto it = s.labels.find(label);
    if (it == s.labels.end() || it->second != value) continue;
    // The label is expected to single out one sample. A second match fails the test without ending
    // it, and the last match is returned; no match gives nullptr.
    EXPECT_EQ(found, nullptr) << "two " << name << " samples with " << label << "=\"" << value << "\"";
    found = &s;
  }
  return found;
}

// Names come from samples, so a family with a TYPE line but no sample is absent.
std::set<std::string> Exposition::FamilyNames() const {
  std::set<std::string> out;
  for (const auto& s : samples) out.insert(s.name);
  return out;
}

// Leaves the values out, so two scrapes compare equal when only numbers moved. A key looks like
// a{x="1",}; a series sent twice appears once.
std::set<std::string> Exposition::SeriesKeys() const {
  std::set<std::string> out;
  for (const auto& s : samples) {
    std::string key = s.name + "{";
    for (const auto& [k, v] : s.labels) key += k + "=\"" + v + "\",";
    out.insert(key + "}");
  }
  return out;
}

// ---------------------------------------------------------------- JSON

std::unique_ptr<Json> ParseJson(const std::string& text) {
  // simdjson elements point into the parser's memory, so parser and root live in one object: root
  // and all that is read from it last only as long as this Json.
  auto j = std::make_unique<Json>();
  auto r = j->parser.parse(text);
  if (r.error()) {
    ADD_FAILURE() << "engine output is not JSON (" << simdjson::error_message(r.error()) << "): " << Tail(text, 500);
    return nullptr;
  }
  j->root = r.value_unsafe();
  return j;
}

// For polling, where an answer that is not JSON yet is no test failure.
std::unique_ptr<Json> TryParseJson(const std::string& text) {
  auto j = std::make_unique<Json>();
  auto r = j->parser.parse(text);
  if (r.error()) return nullptr;
  j->root = r.value_unsafe();
  return j;
}

std::string Str(simdjson::dom::element e, const char* key) {
  std::string_view v;
  // get() returns an error code, so true means failure. A missing key or a wrong type at any step
  // of the lookup carries through to here and gives "", the same as an empty string.
  if (e[key].get_string().get(v)) return {};
  return std::string(v);
}

std::optional<double> Num(simdjson::dom::element e, const char* key) {
  double d;
  // Integers convert to double as well, but a number in quotes gives nullopt.
  if (e[key].get_double().get(d)) return std::nullopt;
  return d;
}

// Gives Unix seconds and drops the fraction without rounding. 12:00:00.5+02:00 has the offset 2 *
// 3600 = 7200, which is subtracted to give 10:00:00 UTC; a negative offset is thereby added. A
// text with no zone or with trailing characters gives nullopt.
std::optional<int64_t> Rfc3339Seconds(const std::string& text) {
  std::tm tm{};
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  if (*rest == '.') {
    ++rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  int64_t offset = 0;
  if (*rest == 'Z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int hh = 0, mm = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    offset = (hh * 3600 + mm * 60) * (*rest == '+' ? 1 : -1);
    rest += 6;
  } else {
    return std::nullopt;
  }
  if (*rest != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the machine's own time zone.
  return static_cast<int64_t>(::timegm(&tm)) - offset;
}

// Twelve characters is the length of the short IDs Podman prints.
std::string Short(const std::string& id) { return id.size() > 12 ? id.substr(0, 12) : id; }

}  // namespace corvath::realtest
