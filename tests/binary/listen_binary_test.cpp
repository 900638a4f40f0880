// Where the built service listens: the addresses of the listen key, and
// sockets passed by the service manager (systemd's socket activation), each
// driven through the binary with the fake engine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ipv6.h"
#include "support/process.h"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpGet;
using testsupport::Process;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Also used to write a descriptor number as text for the socket launcher.
std::string Port(int port) { return std::to_string(port); }

// One service: its own directory with the configuration, the log and the
// fake engine's directory. The engine is reached through a probe that
// records, for every engine command, its environment and its open
// descriptors before it runs the fake engine.
struct Instance {
  // Must stay the first member: config and engine are built from it, and members are initialised
  // in the order of their declaration.
  std::string dir = testsupport::MakeTempDir();
  std::string config = dir + "/corvath.yaml";
  std::string engine = dir + "/engine";
  int port = testsupport::FreePort();  // address and port: what listen replaces
  std::unique_ptr<Process> proc;

  // Writes the files but starts nothing, so that a test can choose between Start and the socket
  // launcher. extraConfig goes at the end of the file as further top-level keys.
  explicit Instance(const std::string& extraConfig = "") {
    testsupport::EnsureFixedConfig();
    std::filesystem::create_directories(engine);
    const std::string probe = dir + "/podman";
    // $$ is the shell's own process id, so each command leaves its own env and fds file. The exec
    // then puts the fake engine in the shell's place, so its output and exit status reach the
    // service directly. The mode makes the script executable.
    testsupport::WriteFile(probe,
                           "#!/bin/sh\n"
                           "env > \"$FAKE_PODMAN_DIR/env.$$\"\n"
                           "ls -l /proc/$$/fd > \"$FAKE_PODMAN_DIR/fds.$$\" 2>&1\n"
                           "exec " CORVATH_FAKE_PODMAN " \"$@\"\n",
                           0755);
    // address and port are written even when a test adds listen, so that it can check that nothing
    // was bound there.
    testsupport::WriteFile(config, "address: 127.0.0.1\nport: " + Port(port) + "\nlog:\n  level: debug\n  log_path: " +
                                       dir + "/exporter.log\npodman_path: " + probe + "\n" + extraConfig);
  }
  ~Instance() {
    // The process object has to go before the directory, which holds the service's log and the
    // engine's files.
    proc.reset();
    std::error_code ec;
    // The error_code overload doesn't throw for file system errors, which would end the test
    // program if it happened in a destructor.
    std::filesystem::remove_all(dir, ec);
  }

  std::vector<std::string> Args() const { return {"-c", config}; }
  std::vector<std::string> Env() const { return {"FAKE_PODMAN_DIR=" + engine}; }
  void Start() { proc = Process::Start(CORVATH_BINARY, Args(), Env()); }

  // What the engine commands saw, all files of one kind (env or fds) joined.
  std::string Seen(const std::string& kind) const {
    // Stays empty until an engine command has run, so a test has to scrape first. The order of the
    // files is unspecified; the result is fit for substring checks only.
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(engine)) {
      if (entry.path().filename().string().starts_with(kind + ".")) all += testsupport::ReadFile(entry.path());
    }
    return all;
  }
};

// A listening TCP socket on 127.0.0.1 that a started program inherits.
struct InheritedSocket {
  int fd = -1;
  int port = 0;
  std::string name;  // as /proc/PID/fd shows it: "socket:[inode]"
  InheritedSocket() {
    // Made without SOCK_CLOEXEC, because the descriptor has to survive the exec of the launcher.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one; getsockname then reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("cannot make the socket to pass");
    }
    port = ntohs(addr.sin_port);
    struct stat st {};
    ::fstat(fd, &st);
    // The inode identifies this one socket whatever descriptor number it has in another process.
    name = "socket:[" + std::to_string(st.st_ino) + "]";
  }
  // Once the program has it: then only the program holds it.
  void Close() {
    if (fd >= 0) ::close(fd);
    // Makes a second call do nothing: the tests close early and the destructor calls Close again.
    fd = -1;
  }
  ~InheritedSocket() { Close(); }
};

TEST(ListenAddresses, EveryListedAddressAnswersAndAddressAndPortAreNotUsed) {
  const bool v6 = testsupport::HasIPv6Loopback();
  const int port = testsupport::FreePort();
  // With IPv6 both addresses share one port number, which works because they differ in the host.
  // On IPv4 alone the second address needs a port of its own.
  const std::string second = v6 ? "[::1]:" + Port(port) : "127.0.0.1:" + Port(testsupport::FreePort());
  Instance svc("listen: [\"127.0.0.1:" + Port(port) + "\", \"" + second + "\"]\n");
  svc.Start();
  ASSERT_TRUE(testsupport::WaitForPort(port)) << svc.proc->Stderr();

  // The line names both addresses in the order of the list, with a space between them.
  EXPECT_TRUE(svc.proc->WaitForStdout("Listening and serving corvath on [http://127.0.0.1:" + Port(port) + " http://" +
                                      second + "]\n"))
      << svc.proc->Stdout();
  EXPECT_EQ(HttpGet(port, "/healthz").status, 200);
  auto scrape = HttpGet(port, "/metrics");
  EXPECT_EQ(scrape.status, 200);
  EXPECT_THAT(scrape.body, HasSubstr("podman_scrape_collector_success"));
  if (v6) {
    EXPECT_EQ(testsupport::StatusOverIPv6(port, "/healthz"), 200);
    EXPECT_EQ(testsupport::StatusOverIPv6(port, "/metrics"), 200);
  } else {
    std::cout << "no IPv6 loopback here: a second IPv4 address stands in for [::1]\n";
    // The port is what follows the last colon of the address.
    const int other = std::stoi(second.substr(second.rfind(':') + 1));
    EXPECT_EQ(HttpGet(other, "/healthz").status, 200);
    EXPECT_EQ(HttpGet(other, "/metrics").status, 200);
  }
  // No waiting is needed: the service has answered already, so a listener on its configured port
  // would be up by now.
  EXPECT_FALSE(testsupport::WaitForPort(svc.port, 0ms)) << "address and port were still bound";
}

TEST(ListenAddresses, AnAddressThatCannotBeUsedStopsStartUpNamingIt) {
  // Runs through the whole loop and holds the port that the first case tries to take.
  Instance busy;
  busy.Start();
  ASSERT_TRUE(testsupport::WaitForPort(busy.port)) << busy.proc->Stderr();
  const std::string taken = "127.0.0.1:" + Port(busy.port);
  const std::string free = "127.0.0.1:" + Port(testsupport::FreePort());

  struct Case {
    std::string listen;
    std::string stderrEnd;
    // Tells the two kinds of failure apart: a bind error comes after that line is printed, an
    // error in the listen value before it.
    bool listened;  // got as far as "Listening and serving"
  };
  const std::vector<Case> cases = {
      {"[\"" + free + "\", \"" + taken + "\"]", "listen tcp " + taken + ": bind: address already in use\n", true},
      {"[\"" + free + "\", \"127.0.0.1\"]", "listen: address 127.0.0.1: missing port in address\n", false},
      {"[\"[::1]:70000\"]", "listen: address [::1]:70000: invalid port\n", false},
      {"[]", "listen: expected at least one address\n", false},
      {"\"" + free + "\"", "listen: expected a list of addresses such as [\"127.0.0.1:8080\"]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    Instance svc("listen: " + c.listen + "\n");
    svc.Start();
    // No signal is sent: the service has to end by itself.
    auto status = svc.proc->Wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(svc.proc->Stderr(), EndsWith(c.stderrEnd));
    if (c.listened) {
      EXPECT_THAT(svc.proc->Stdout(), HasSubstr("Listening and serving"));
    } else {
      EXPECT_THAT(svc.proc->Stdout(), Not(HasSubstr("Listening and serving")));
    }
  }
  EXPECT_EQ(HttpGet(busy.port, "/healthz").status, 200) << "the one that owns the port is untouched";
}

TEST(SocketActivation, ServesOnThePassedSocketAloneAndEngineCommandsInheritNothingOfIt) {
  InheritedSocket passed;
  const int listed = testsupport::FreePort();
  Instance svc("listen: [\"127.0.0.1:" + Port(listed) + "\"]\n");
  // The launcher's own arguments come first, then the program and its arguments. As the launcher
  // execs the program, svc.proc ends up being the service itself.
  std::vector<std::string> args = {Port(passed.fd), "self", CORVATH_BINARY};
  for (const auto& a : svc.Args()) args.push_back(a);
  svc.proc = Process::Start(CORVATH_SOCKET_LAUNCHER, args, svc.Env());
  // Only after the start, or there would be nothing to inherit.
  passed.Close();

  // WaitForPort would prove nothing here: the passed socket was listening before the service
  // started, so a connection succeeds even if nobody accepts it. The printed line is the sign to
  // wait for.
  ASSERT_TRUE(svc.proc->WaitForStdout("Listening and serving corvath on [http://127.0.0.1:" + Port(passed.port) +
                                      "]\n"))
      << svc.proc->Stdout() << svc.proc->Stderr();
  auto health = HttpGet(passed.port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"message\":\"corvath is running normally.\"}\n");
  // The scrape also makes the service run engine commands, whose traces are read below.
  auto scrape = HttpGet(passed.port, "/metrics");
  EXPECT_EQ(scrape.status, 200);
  EXPECT_THAT(scrape.body, HasSubstr("podman_scrape_collector_success"));
  EXPECT_FALSE(testsupport::WaitForPort(listed, 0ms)) << "listen was used beside the passed socket";
  EXPECT_FALSE(testsupport::WaitForPort(svc.port, 0ms)) << "address and port were used beside the passed socket";

  const std::string env = svc.Seen("env"), fds = svc.Seen("fds");
  // Guards the negative check that follows, which would pass on empty text.
  ASSERT_FALSE(env.empty()) << "no engine command ran";
  EXPECT_THAT(env, Not(HasSubstr("LISTEN_")));
  // Descriptor 1 shows up in a listing that worked; without this line, a failed ls would satisfy
  // the check for the socket's name.
  EXPECT_THAT(fds, HasSubstr(" 1 -> ")) << "the probe listed no descriptors";
  EXPECT_THAT(fds, Not(HasSubstr(passed.name))) << fds;
}

TEST(SocketActivation, SocketsMeantForAnotherProcessAreIgnored) {
  InheritedSocket passed;
  Instance svc;
  // With "parent", LISTEN_PID holds the id of the launcher's parent, so it doesn't match the
  // service that is started.
  std::vector<std::string> args = {Port(passed.fd), "parent", CORVATH_BINARY};
  for (const auto& a : svc.Args()) args.push_back(a);
  svc.proc = Process::Start(CORVATH_SOCKET_LAUNCHER, args, svc.Env());
  passed.Close();

  // With no listen key and the socket ignored, the service falls back to address and port, so
  // waiting for that port is meaningful here.
  ASSERT_TRUE(testsupport::WaitForPort(svc.port)) << svc.proc->Stderr();
  EXPECT_TRUE(svc.proc->WaitForStdout("Listening and serving corvath on [http://127.0.0.1:" + Port(svc.port) + "]\n"))
      << svc.proc->Stdout();
  EXPECT_EQ(HttpGet(svc.port, "/healthz").status, 200);
  // The passed socket still takes connections (its backlog), but nobody
  // answers on it.
  EXPECT_EQ(testsupport::RawExchange(passed.port, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 300ms), "");
  EXPECT_EQ(HttpGet(svc.port, "/metrics").status, 200);
  EXPECT_THAT(svc.Seen("env"), Not(HasSubstr("LISTEN_"))) << "the variables go whoever they were meant for";
}

}  // namespace
}  // namespace corvath
