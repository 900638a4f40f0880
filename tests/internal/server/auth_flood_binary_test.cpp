// The built service with basic auth under a flood of wrong passwords: good
// scrapes start their engine work without waiting for the flood's checks,
// refused attempts are logged once per source, and a full queue of checks
// is answered 429 at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Process;
using ::testing::HasSubstr;

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// A bcrypt hash of password at cost, made by htpasswd as the README shows.
std::string Htpasswd(const std::string& password, int cost, const std::string& user = "prometheus") {
  auto p = Process::Start("htpasswd", {"-nbBC", std::to_string(cost), user, password});
  if (p->Wait(60s) != 0) throw std::runtime_error("htpasswd failed: " + p->Stderr());
  std::string line = p->Stdout();
  return line.substr(line.find(':') + 1, line.find('\n') - line.find(':') - 1);
}

// One request from the loopback address source (127.0.0.x: every one of
// them reaches the service on 127.0.0.1); the status, or 0.
struct Answer {
  int status = 0;
  std::string text;
};
Answer RequestFrom(const std::string& source, int port, const std::string& path, const std::string& password,
                   const std::string& user = "prometheus") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  Answer a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Basic " +
                            Base64(user + ":" + password) + "\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      a.text.append(buf, static_cast<std::size_t>(n));
    }
    if (a.text.starts_with("HTTP/1.1 ")) a.status = std::atoi(a.text.c_str() + 9);
  }
  ::close(fd);
  return a;
}

struct Service {
  std::string dir = testsupport::MakeTempDir();
  std::string engine = dir + "/engine";
  std::string log = dir + "/exporter.log";
  int port = testsupport::FreePort();
  std::unique_ptr<Process> proc;

  // users: name -> bcrypt hash.
  explicit Service(const std::vector<std::pair<std::string, std::string>>& users) {
    testsupport::EnsureFixedConfig();
    std::filesystem::create_directories(engine);
    std::string web = "basic_auth_users:\n";
    for (const auto& [user, hash] : users) web += "  " + user + ": '" + hash + "'\n";
    testsupport::WriteFile(dir + "/web.yml", web);
    testsupport::WriteFile(dir + "/corvath.yaml", "address: 127.0.0.1\nport: " + std::to_string(port) +
                                                      "\nlog:\n  level: debug\n  log_path: " + log +
                                                      "\npodman_path: " CORVATH_FAKE_PODMAN "\nweb_config_file: " +
                                                      dir + "/web.yml\n");
    proc = Process::Start(CORVATH_BINARY, {"-c", dir + "/corvath.yaml"}, {"FAKE_PODMAN_DIR=" + engine});
  }
  ~Service() {
    proc.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Log() const { return std::filesystem::exists(log) ? testsupport::ReadFile(log) : std::string(); }
  // Bytes the fake engine has logged calls with: it grows when a command starts.
  off_t CallsLogged() const {
    struct stat st;
    return ::stat((engine + "/calls.log").c_str(), &st) == 0 ? st.st_size : 0;
  }
};

using Millis = std::chrono::duration<double, std::milli>;

Millis Median(std::vector<Millis> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// From sending a good scrape to its first engine command starting.
Millis EngineStartDelay(Service& svc, const std::string& password) {
  const off_t before = svc.CallsLogged();
  const auto sent = Clock::now();
  auto scrape = std::async(std::launch::async, [&] { return RequestFrom("127.0.0.1", svc.port, "/metrics", password); });
  auto started = Clock::time_point::max();
  for (;;) {
    if (svc.CallsLogged() > before) {
      started = Clock::now();
      break;
    }
    if (scrape.wait_for(0s) == std::future_status::ready) break;
    std::this_thread::sleep_for(200us);
  }
  EXPECT_EQ(scrape.get().status, 200);
  return started == Clock::time_point::max() ? Millis(1e9) : Millis(started - sent);
}

class AuthFlood : public ::testing::Test {
 protected:
  std::string password = "pw-" + std::to_string(::getpid());
};

TEST_F(AuthFlood, GoodScrapesStartTheirEngineWorkWithoutWaitingForTheFloodAndEachSourceIsLoggedOnce) {
  Service svc({{"prometheus", Htpasswd(password, 10)}});
  ASSERT_TRUE(testsupport::WaitForPort(svc.port)) << svc.proc->Stderr();
  // The good password is checked once; later scrapes are answered from memory.
  ASSERT_EQ(RequestFrom("127.0.0.1", svc.port, "/healthz", password).status, 200);

  // What one wrong password costs alone: a full bcrypt run.
  std::vector<Millis> lone;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(RequestFrom("127.0.0.9", svc.port, "/healthz", "wrong").status, 401);
    lone.push_back(Clock::now() - start);
  }
  const Millis check = Median(lone);

  constexpr int kClientsPerSource = 12;
  const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::atomic<bool> flooding{true};
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  for (const auto& source : sources) {
    for (int client = 0; client < kClientsPerSource; ++client) {
      flood.emplace_back([&, source] {
        while (flooding.load()) {
          const int status = RequestFrom(source, svc.port, "/metrics", "wrong").status;
          if (status == 401) ++refused;
          // Turned away unchecked: come back a little later rather than
          // spin on the cores the service needs too.
          if (status == 429) std::this_thread::sleep_for(20ms);
        }
      });
    }
  }
  std::this_thread::sleep_for(300ms);  // the queue of checks fills
  std::vector<Millis> delays;
  for (auto until = Clock::now() + 3s; delays.size() < 5 || Clock::now() < until;) {
    delays.push_back(EngineStartDelay(svc, password));
  }
  flooding = false;
  for (auto& t : flood) t.join();

  // The flood keeps the queue of checks full: a good scrape that waited
  // behind them, or for the cores they take, would start several bcrypt
  // runs late.
  EXPECT_LT(Median(delays).count(), 2 * check.count())
      << "engine work started " << Median(delays).count() << " ms after the request; one check takes "
      << check.count() << " ms";
  EXPECT_GT(refused.load(), 0);

  const std::string log = svc.Log();
  for (const auto& source : sources) {
    SCOPED_TRACE(source);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("source=" + source + " ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << "one line per source and minute";
  }
  EXPECT_THAT(log, ::testing::ContainsRegex("\\[WARNING\\] [^\n]* source=127.0.0.9 attempts=1  Failed basic authentication\n"));
}

TEST_F(AuthFlood, AFullQueueOfChecksIsAnsweredTooManyRequestsBeforeTheQueuedOnesAreDone) {
  // A slow hash, so that forty attempts sent together find the queue full.
  Service svc({{"prometheus", Htpasswd(password, 11)}});
  ASSERT_TRUE(testsupport::WaitForPort(svc.port)) << svc.proc->Stderr();
  std::mutex mu;
  std::vector<int> order;  // statuses in the order the answers came
  std::vector<std::thread> clients;
  std::string busyAnswer;
  // Each from an address of its own, so that only the queue's size, not an
  // address's share of it, turns them away.
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&, i] {
      Answer a = RequestFrom("127.0.0." + std::to_string(10 + i), svc.port, "/metrics", "wrong");
      std::lock_guard lock(mu);
      order.push_back(a.status);
      if (a.status == 429) busyAnswer = a.text;
    });
  }
  for (auto& t : clients) t.join();

  const auto busy = std::count(order.begin(), order.end(), 429);
  const auto refused = std::count(order.begin(), order.end(), 401);
  EXPECT_EQ(busy + refused, 40);
  EXPECT_GE(busy, 1);
  EXPECT_GE(refused, 1);
  // Turned away at once: every 429 came before the last checked attempt ended.
  const auto lastRefused = std::find(order.rbegin(), order.rend(), 401);
  EXPECT_EQ(std::find(order.rbegin(), lastRefused, 429), lastRefused);
  EXPECT_THAT(busyAnswer, HasSubstr("\r\n\r\nToo Many Requests\n"));
  EXPECT_THAT(busyAnswer, ::testing::Not(HasSubstr("WWW-Authenticate")));
  // The right password still gets in once the queue has room.
  EXPECT_EQ(RequestFrom("127.0.0.1", svc.port, "/healthz", password).status, 200);
}

TEST_F(AuthFlood, OneFloodingAddressCannotTurnAwayAnotherClientsFirstLogin) {
  const std::vector<std::string> users = {"prometheus", "grafana", "alloy"};
  std::vector<std::pair<std::string, std::string>> hashes;
  for (const auto& user : users) hashes.emplace_back(user, Htpasswd(password, 10, user));
  Service svc(hashes);
  ASSERT_TRUE(testsupport::WaitForPort(svc.port)) << svc.proc->Stderr();

  // Far more clients than the queue has places, all from one address, each
  // back at once when it is turned away.
  std::atomic<bool> flooding{true};
  std::atomic<int> checked{0}, busy{0};
  std::vector<std::thread> flood;
  for (int client = 0; client < 64; ++client) {
    flood.emplace_back([&] {
      while (flooding.load()) {
        const int status = RequestFrom("127.0.0.2", svc.port, "/metrics", "wrong").status;
        if (status == 401) ++checked;
        if (status == 429) {
          ++busy;
          std::this_thread::sleep_for(5ms);
        }
      }
    });
  }
  for (auto until = Clock::now() + 10s; busy.load() < 100 && Clock::now() < until;) std::this_thread::sleep_for(10ms);

  // Each user's right password, never checked before, from another address.
  std::vector<int> statuses;
  for (const auto& user : users) statuses.push_back(RequestFrom("127.0.0.3", svc.port, "/metrics", password, user).status);
  flooding = false;
  for (auto& t : flood) t.join();

  EXPECT_EQ(statuses, std::vector<int>(users.size(), 200));
  EXPECT_GT(checked.load(), 0) << "the flood's own share was checked";
  EXPECT_GE(busy.load(), 100) << "the rest of the flood was turned away";
}

}  // namespace
}  // namespace corvath
