// The HTTP server speaking TLS, its guard and its extra headers.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Boost 1.74's asio misses this include under GCC 12.
#include <utility>

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/httpserver/httpserver.h"
#include "pkg/webconfig/tls.h"
#include "support/certs.h"
#include "support/process.h"

namespace corvath::httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking TLS client over loopback whose every read and write gives up
// after a generous time-out, so a fault fails the test instead of hanging it.
class TlsClient {
 public:
  TlsClient(int port, const std::string& caFile) {
    // The members start out as null, -1 and false, so a constructor that returns early still
    // leaves an object that can be destroyed and queried. Connected() then reports false, and Send
    // and ReadAnswer give up without touching the null ssl_.
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = testsupport::ConnectLoopback(port);
    if (fd_ < 0) return;
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The name is set twice for different reasons: the first call sends it to the server in the
    // handshake, the second makes verification fail unless the certificate is valid for localhost.
    // Chain and name must both pass for SSL_connect to return 1.
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    ok_ = SSL_connect(ssl_) == 1;
    // OpenSSL keeps its error queue per thread. Emptying it here keeps what a failed handshake
    // left behind from being taken for the error of a later call on the test's thread.
    ERR_clear_error();
  }
  ~TlsClient() {
    // SSL_free comes before the descriptor is closed, because SSL_set_fd does not hand over
    // ownership of the socket.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool Connected() const { return ok_; }
  // Returns the subject's common name, or an empty string if the server sent no certificate. Call
  // it only after Connected() has returned true. The get1 call hands over a reference, which is
  // why the certificate is freed here.
  std::string PeerName() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return "";
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    X509_free(cert);
    return buf;
  }
  bool Send(std::string_view bytes) {
    return ok_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // One answer: headers, then a body of Content-Length bytes.
  std::optional<std::string> ReadAnswer() {
    // Bytes past the end of one answer stay in pending_, so pipelined answers that arrive in one
    // read are handed out one per call. The buffer is searched before the socket is read,
    // otherwise a second answer already held would cost a wait for data that never comes.
    for (;;) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto at = pending_.find("Content-Length: ");
        // The prefix is 16 characters long, and stoul stops at the carriage return after the
        // digits. The test against end keeps a body that contains the same text from being read as
        // a header. Without the header the length stays 0 and the answer ends at the blank line.
        if (at != std::string::npos && at < end) length = std::stoul(pending_.substr(at + 16));
        // The 4 is the blank line's own "\r\n\r\n". For a "quick" body the answer is complete once
        // end + 4 + 5 bytes are held; until then the loop reads more.
        if (pending_.size() >= end + 4 + length) {
          std::string answer = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return answer;
        }
      }
      char buf[4096];
      int n = ok_ ? SSL_read(ssl_, buf, sizeof buf) : 0;
      // A closed connection, a time-out and a failed handshake all end here, so the caller sees
      // nullopt for each of them, even if part of an answer had arrived.
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  std::string pending_;
};

// Runs a server on its own thread for the length of a scope. The constructor returns only once the
// port accepts connections, so a test may connect straight away, and the destructor stops the
// server and waits for its thread.
class Served {
 public:
  Served(Router router, ServerOptions options) : port_(testsupport::FreePort()) {
    server_ = std::make_unique<HttpServer>("127.0.0.1:" + std::to_string(port_), std::move(router), std::move(options));
    // The task reaches the server through this, so the object has to stay where it was built. The
    // future member already rules out copying.
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    if (!testsupport::WaitForPort(port_)) throw std::runtime_error("server did not listen");
  }
  ~Served() {
    (void)server_->Shutdown(Clock::now() + 2s);
    // ListenAndServe must have returned before server_ is destroyed, since the task is still
    // inside that object until then.
    serving_.wait();
  }
  int Port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<HttpServer> server_;
  std::future<errors::Result<>> serving_;
};

// Shares one set of test certificates among the TLS tests: made before the first of them, removed
// with its directory after the last. A test may issue further certificates from it.
class HttpServerTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new testsupport::TestCertificates(testsupport::MakeTestCertificates()); }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(certs_->dir);
    delete certs_;
  }
  static std::shared_ptr<boost::asio::ssl::context> Context(const testsupport::KeyPair& pair) {
    webconfig::TlsServerConfig cfg;
    cfg.certFile = pair.cert;
    cfg.keyFile = pair.key;
    auto ctx = webconfig::NewTlsContext(cfg);
    // Throws instead of using ASSERT_TRUE, because gtest's fatal assertions only compile in
    // functions that return void.
    if (!ctx) throw std::runtime_error(ctx.error().Text());
    return *ctx;
  }
  static Router Routes() {
    Router router;
    // The two handlers answer differently so that a test can tell from the body which route ran:
    // "/" takes the paths without a route of their own and echoes them, while "/quick" is
    // registered through HandleQuick.
    router.Handle("/", [](const Request& req, Response& res) { res.body = "pooled " + req.path; });
    router.HandleQuick("/quick", [](const Request&, Response& res) { res.body = "quick"; });
    return router;
  }
  static testsupport::TestCertificates* certs_;
};
testsupport::TestCertificates* HttpServerTls::certs_ = nullptr;

// Builds a request without a body. Each line in extra must bring its own "\r\n", as in "X-Pass:
// yes\r\n", because the last "\r\n" added here is the blank line that ends the headers.
std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

TEST_F(HttpServerTls, ServesKeptAliveAndPipelinedRequests) {
  ServerOptions options;
  auto ctx = Context(certs_->server);
  options.tlsContext = [ctx] { return ctx; };
  Served s(Routes(), options);

  TlsClient client(s.Port(), certs_->caCert);
  ASSERT_TRUE(client.Connected());
  // Two requests in one write: the second waits inside the TLS stream, not
  // on the socket, and must still be answered.
  ASSERT_TRUE(client.Send(Get("/a") + Get("/quick")));
  // Both answers must come back in the order of their requests, although the first route is
  // registered with Handle and the second with HandleQuick.
  for (const char* want : {"pooled /a", "quick"}) {
    auto answer = client.ReadAnswer();
    ASSERT_TRUE(answer) << want;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
    EXPECT_TRUE(answer->ends_with(want)) << *answer;
  }
  // The pause lets the connection fall idle with nothing buffered, so the third request tests
  // keep-alive on its own, apart from pipelining.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.Send(Get("/later")));
  auto later = client.ReadAnswer();
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->ends_with("pooled /later")) << *later;
}

TEST_F(HttpServerTls, EveryConnectionAsksForTheCurrentContext) {
  auto first = Context(certs_->server);
  // The common name differs so that PeerName can tell the two contexts apart. TlsClient still
  // verifies against localhost, so this certificate has to be valid for that name too.
  auto second = Context(certs_->Issue("next", "next.localhost", true));
  // The flag is shared with the copy of the callback that the server holds, and it is atomic
  // because the test changes it while the server is running.
  auto rotated = std::make_shared<std::atomic<bool>>(false);
  ServerOptions options;
  options.tlsContext = [=] { return *rotated ? second : first; };
  Served s(Routes(), options);
  TlsClient before(s.Port(), certs_->caCert);
  ASSERT_TRUE(before.Connected());
  EXPECT_EQ(before.PeerName(), "localhost");
  *rotated = true;
  TlsClient client(s.Port(), certs_->caCert);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.PeerName(), "next.localhost");
  ASSERT_TRUE(client.Send(Get("/quick")));
  auto answer = client.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ends_with("quick"));
  // The connection made before keeps its context.
  ASSERT_TRUE(before.Send(Get("/quick")));
  EXPECT_TRUE(before.ReadAnswer());
}

TEST_F(HttpServerTls, RefusesWhatIsNotTlsAndGoesOnServing) {
  ServerOptions options;
  auto ctx = Context(certs_->server);
  options.tlsContext = [ctx] { return ctx; };
  Served s(Routes(), options);

  std::string plain = testsupport::RawExchange(s.Port(), Get("/quick"), 20s);
  EXPECT_EQ(plain, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  // 0x16 is the record type of a TLS handshake, so these bytes start like TLS and then make no
  // valid record. Nothing may come back, unlike the plain request above, which gets a readable
  // answer.
  EXPECT_EQ(testsupport::RawExchange(s.Port(), std::string(64, '\x16'), 20s), "");

  TlsClient client(s.Port(), certs_->caCert);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(Get("/quick")));
  EXPECT_TRUE(client.ReadAnswer());
}

// TLS and the guard are the server's, not a listener's: every address
// speaks TLS only and admits only whom the guard lets through.
TEST_F(HttpServerTls, EveryListenerSpeaksTlsAndAsksTheGuard) {
  ServerOptions options;
  auto ctx = Context(certs_->server);
  options.tlsContext = [ctx] { return ctx; };
  // A comparison always fills the optional, so the quick decision settles each request here and
  // none is left to the full check.
  options.guard.quick = [](const Request& req) -> std::optional<bool> { return req.Header("X-Pass") == "yes"; };
  options.guard.check = [](const Request& req) { return req.Header("X-Pass") == "yes"; };
  options.guard.refuse = [](Response& res) {
    res.status = 401;
    res.body = "refused";
  };
  const std::vector<int> ports = {testsupport::FreePort(), testsupport::FreePort()};
  HttpServer server(Listeners{{"127.0.0.1:" + std::to_string(ports[0]), "127.0.0.1:" + std::to_string(ports[1])}, {}},
                    Routes(), std::move(options));
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  for (int port : ports) {
    SCOPED_TRACE(port);
    ASSERT_TRUE(testsupport::WaitForPort(port));
    EXPECT_EQ(testsupport::RawExchange(port, Get("/quick"), 20s),
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
    TlsClient client(port, certs_->caCert);
    ASSERT_TRUE(client.Connected());
    // Both requests travel on one connection and only the second carries the pass. This shows that
    // the guard decides per request and that a refusal leaves the connection open for the next
    // one.
    ASSERT_TRUE(client.Send(Get("/quick") + Get("/quick", "X-Pass: yes\r\n")));
    auto refused = client.ReadAnswer();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("HTTP/1.1 401 ")) << *refused;
    auto admitted = client.ReadAnswer();
    ASSERT_TRUE(admitted);
    EXPECT_TRUE(admitted->ends_with("quick")) << *admitted;
  }
  ASSERT_TRUE(server.Shutdown(Clock::now() + 2s));
  // The task holds a reference to the local server, so it has to finish before the test's locals
  // go away.
  serving.wait();
}

// Sends each kind of key to a pooled and a quick route and compares the threads involved. "yes"
// and "no" are settled by the quick decision, while other keys, or none, go on to the full check,
// which admits "slow-yes" alone.
TEST(HttpServerGuard, DecidesBeforeEveryRouteAndNeverBlocksTheIoThread) {
  auto ioThread = std::make_shared<std::optional<std::thread::id>>();
  auto checkThreads = std::make_shared<std::vector<std::thread::id>>();
  auto mu = std::make_shared<std::mutex>();
  Router router;
  router.Handle("/", [](const Request& req, Response& res) { res.body = "pooled " + req.path; });
  router.HandleQuick("/quick", [=](const Request& req, Response& res) {
    // Decided at once, a quick route runs where the connection is served.
    if (req.Header("X-Key") == "yes") {
      // Only "yes" requests get here. A request admitted by the full check also reaches this
      // route, but its thread is not recorded as the I/O thread.
      std::lock_guard lock(*mu);
      *ioThread = std::this_thread::get_id();
    }
    res.body = "quick";
  });
  router.HandleQuick("/own", [](const Request&, Response& res) {
    res.SetHeader("X-Frame-Options", "sameorigin");
    res.body = "own";
  });
  ServerOptions options;
  options.guard.quick = [](const Request& req) -> std::optional<bool> {
    if (req.Header("X-Key") == "yes") return true;
    if (req.Header("X-Key") == "no") return false;
    return std::nullopt;
  };
  options.guard.check = [=](const Request& req) {
    std::lock_guard lock(*mu);
    checkThreads->push_back(std::this_thread::get_id());
    return req.Header("X-Key") == "slow-yes";
  };
  options.guard.refuse = [](Response& res) {
    Error(res, "Unauthorized", 401);
    res.SetHeader("WWW-Authenticate", "Basic");
  };
  options.extraHeaders = {{"X-Frame-Options", "deny"}};
  Served s(std::move(router), options);

  struct Case {
    std::string path, key;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/quick", "yes", 200, "quick"},       {"/quick", "no", 401, "Unauthorized\n"},
      {"/quick", "slow-yes", 200, "quick"},  {"/quick", "slow-no", 401, "Unauthorized\n"},
      {"/quick", "", 401, "Unauthorized\n"}, {"/x", "yes", 200, "pooled /x"},
      {"/x", "no", 401, "Unauthorized\n"},   {"/x", "slow-yes", 200, "pooled /x"},
      {"/x", "slow-no", 401, "Unauthorized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.key);
    std::vector<std::pair<std::string, std::string>> headers;
    // With an empty key no header is sent at all, which covers a request without credentials.
    if (!c.key.empty()) headers.emplace_back("X-Key", c.key);
    auto r = testsupport::HttpGet(s.Port(), c.path, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The extra header is expected on refusals as well as on served answers, whereas
    // WWW-Authenticate, set by the refuse callback, may appear on the 401s only.
    EXPECT_EQ(r.Header("X-Frame-Options"), "deny");
    EXPECT_EQ(r.HasHeader("WWW-Authenticate"), c.status == 401);
  }
  // A handler's own header wins over the extra one.
  auto own = testsupport::HttpGet(s.Port(), "/own", {{"X-Key", "yes"}});
  EXPECT_EQ(own.Header("X-Frame-Options"), "sameorigin");

  std::lock_guard lock(*mu);
  // Has to be a fatal assertion, because the loop below dereferences the optional.
  ASSERT_TRUE(ioThread->has_value());
  // The five are "slow-yes" and "slow-no" on both paths, plus "/quick" without a key.
  EXPECT_EQ(checkThreads->size(), 5u);  // every request the quick decision left open
  for (auto id : *checkThreads) EXPECT_NE(id, **ioThread) << "a full check ran on the I/O thread";
}

// Holds the one check thread on a promise, fills the single waiting place, and then tries what
// else gets through. With one check running and one waiting, a third undecided request must be
// answered 429 at once.
TEST(HttpServerGuard, FullChecksWaitOnlyForEachOtherAndAFullQueueIsAnsweredAtOnce) {
  struct Shared {
    std::mutex mu;
    std::vector<std::string> refused;  // "address key" of every refusal reported
    std::atomic<int> checks{0};
    std::promise<void> open;
    // Must stay below open, as members are initialised in order of declaration. A shared future
    // lets several checks wait on it, and after set_value later waits return immediately.
    std::shared_future<void> opened = open.get_future().share();
  };
  auto shared = std::make_shared<Shared>();
  Router router;
  router.Handle("/", [](const Request& req, Response& res) { res.body = "pooled " + req.path; });
  router.HandleQuick("/quick", [](const Request&, Response& res) { res.body = "quick"; });
  ServerOptions options;
  options.maxGuardChecks = 1;
  options.maxWaitingGuardChecks = 1;
  options.guard.quick = [](const Request& req) -> std::optional<bool> {
    if (req.Header("X-Key") == "yes") return true;
    if (req.Header("X-Key") == "no") return false;
    return std::nullopt;
  };
  options.guard.check = [shared](const Request& req) {
    // Counted before the wait, so the test can see that a check has begun while it is still held.
    ++shared->checks;
    shared->opened.wait();
    return req.Header("X-Key") == "good";
  };
  options.guard.refuse = [](Response& res) { Error(res, "Unauthorized", 401); };
  options.guard.onRefused = [shared](const Request& req) {
    std::lock_guard lock(shared->mu);
    shared->refused.push_back(req.remoteAddress + " " + std::string(req.Header("X-Key")));
  };
  Served s(std::move(router), options);
  auto get = [&](const std::string& path, const std::string& key) {
    return testsupport::HttpGet(s.Port(), path, {{"X-Key", key}});
  };

  // One check runs and holds the only thread, one waits: the queue is full.
  auto running = std::async(std::launch::async, [&] { return get("/x", "good"); });
  auto until = Clock::now() + 10s;
  while (shared->checks.load() < 1 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  // Sent only after the first check is seen running, so this request is the one that has to wait.
  // Its path is a quick route, yet it queues too, because its key is undecided.
  auto waiting = std::async(std::launch::async, [&] { return get("/quick", "bad"); });
  std::this_thread::sleep_for(300ms);  // room for it to be queued
  // Still 1, so the second request has not started its check alongside the first.
  ASSERT_EQ(shared->checks.load(), 1);

  for (const std::string path : {"/x", "/quick"}) {
    SCOPED_TRACE(path);
    auto busy = get(path, "other");
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.body, "Too Many Requests\n");
    // Decided without the full check: served on their own threads, refused at once.
    EXPECT_EQ(get(path, "yes").status, 200);
    EXPECT_EQ(get(path, "no").status, 401);
  }
  // The two requests answered 429 never reached the check, and neither did those settled by the
  // quick decision.
  EXPECT_EQ(shared->checks.load(), 1);

  // Frees the running check, which admits "good". The waiting one then gets the thread and refuses
  // "bad", which brings the count to 2.
  shared->open.set_value();
  auto served = running.get();
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "pooled /x");
  EXPECT_EQ(waiting.get().status, 401);
  EXPECT_EQ(shared->checks.load(), 2);
  std::lock_guard lock(shared->mu);
  // Refusals by either check are reported with the client's address; a
  // request turned away for a full queue was never checked.
  EXPECT_THAT(shared->refused, ::testing::UnorderedElementsAre("127.0.0.1 no", "127.0.0.1 no", "127.0.0.1 bad"));
}

}  // namespace
}  // namespace corvath::httpserver
