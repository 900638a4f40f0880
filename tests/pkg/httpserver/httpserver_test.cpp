// The HTTP server: routing, answers, request bounds, keep-alive, concurrency
// of slow handlers and the graceful shutdown with its deadline.
#include "pkg/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ipv6.h"
#include "support/process.h"

namespace corvath::httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::FreePort;
using testsupport::HttpGet;
using testsupport::HttpRequest;

// ---------------------------------------------------------------- routing

Request MakeRequest(std::string path, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  // The path is copied before the move into target, which leaves the parameter with unspecified
  // content. The query is not split off here, so it keeps its default.
  r.path = path;
  r.target = std::move(path);
  return r;
}

// The handler writes its own name into the body, which lets a test read from the answer which
// route was chosen.
Handler Answer(std::string name) {
  return [name](const Request&, Response& res) { res.body = name; };
}

// A pattern that ends in a slash takes the whole subtree, any other pattern just the identical
// path, and the longest match wins. "/static/deep/x" fits "/", "/static/" and "/static/deep/" and
// must reach the last. "/static" lacks the slash and "/HEALTHZ" differs in case, so both fall to
// "/".
TEST(Router, MatchesExactPathsAndSendsEverythingElseToTheCatchAll) {
  Router router;
  router.Handle("/healthz", Answer("healthz"));
  router.Handle("/metrics", Answer("metrics"));
  router.Handle("/", Answer("root"));
  router.Handle("/favicon.ico", Answer("icon"));
  router.Handle("/static/", Answer("static"));
  router.Handle("/static/deep/", Answer("deep"));

  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/healthz", "healthz"},     {"/metrics", "metrics"},       {"/favicon.ico", "icon"},
      {"/", "root"},               {"/healthz/", "root"},         {"/metrics/x", "root"},
      {"/healthzz", "root"},       {"/HEALTHZ", "root"},          {"/nothing/here", "root"},
      {"/static/", "static"},      {"/static/a.css", "static"},   {"/static/deep/x", "deep"},
      {"/static", "root"},
  };
  for (const auto& c : cases) {
    // The method plays no part in choosing a route; each handler is reached with all four.
    for (std::string method : {"GET", "POST", "DELETE", "HEAD"}) {
      SCOPED_TRACE(method + " " + c.path);
      Response res;
      router.ServeHTTP(MakeRequest(c.path, method), res);
      EXPECT_EQ(res.body, c.want);
    }
  }
}

TEST(Router, AnswersNotFoundWithoutACatchAllAndLetsALaterRouteReplaceAnEarlierOne) {
  Router router;
  router.Handle("/a", Answer("first"));
  router.Handle("/a", Answer("second"));

  Response hit;
  router.ServeHTTP(MakeRequest("/a"), hit);
  EXPECT_EQ(hit.body, "second");

  Response miss;
  router.ServeHTTP(MakeRequest("/b"), miss);
  EXPECT_EQ(miss.status, 404u);
  EXPECT_EQ(miss.body, "404 page not found\n");
  // The name is asked for in lower case on purpose: looking up a header ignores case.
  EXPECT_EQ(miss.Header("content-type"), "text/plain; charset=utf-8");
}

// Each occurrence of the name gives one value, in order. "q=a+b%20c&&q=&q==" yields "a b c", then
// an empty value, then "=", since the empty pair between the two ampersands is skipped and just
// the first equals sign splits. A name without an equals sign counts as an empty value, and a
// malformed percent escape stays as it was written.
TEST(RequestQuery, GivesEveryValueOfANameDecodedAsFormsEncodeThem) {
  const struct {
    std::string query, name;
    std::vector<std::string> want;
  } cases[] = {
      {"collect[]=pod&collect[]=image", "collect[]", {"pod", "image"}},
      {"collect%5B%5D=pod&collect%5b%5d=a%2Cb&collect[]", "collect[]", {"pod", "a,b", ""}},
      {"a=1&collect=pod&collect[]x=2&xcollect[]=3", "collect[]", {}},
      {"q=a+b%20c&&q=&q==", "q", {"a b c", "", "="}},
      {"q=100%&q=%zz%4&q=%41", "q", {"100%", "%zz%4", "A"}},
      {"", "q", {}},
  };
  for (const auto& c : cases) {
    Request r;
    r.query = c.query;
    EXPECT_EQ(r.Query(c.name), c.want) << c.query;
  }
}

TEST(ErrorAnswer, IsPlainTextWithALineEndAndNoSniffing) {
  Response res;
  res.SetHeader("Content-Type", "application/json");
  Error(res, "Internal Server Error", 500);
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "Internal Server Error\n");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.Header("x-content-type-options"), "nosniff");
  // SetHeader replaced the handler's earlier type instead of adding a second.
  int types = 0;
  for (const auto& h : res.headers) types += h.first == "Content-Type";
  EXPECT_EQ(types, 1);
}

// ------------------------------------------------------- a served server

// A raw client connection, for what the one-shot helpers cannot show:
// several requests on one connection and whether the server closed it.
class Client {
 public:
  // The fatal ASSERT macros cannot be used in a constructor, so a failed connect is thrown and
  // fails the test as an uncaught exception.
  explicit Client(int port) {
    fd_ = testsupport::ConnectLoopback(port);
    if (fd_ < 0) throw std::runtime_error("connect failed");
  }
  ~Client() { Close(); }
  // May be called more than once. Resetting fd_ keeps the destructor from closing a descriptor
  // number that the process has meanwhile given to something else.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // send may accept just part of the bytes, so the loop drops what was taken and goes on.
  // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it SIGPIPE
  // would end the whole test process.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  struct Answer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
    // Matches the name exactly as spelled, case included, followed by a colon and one space. A
    // missing header gives an empty string, so a caller cannot tell it from a header with an empty
    // value.
    std::string Header(std::string_view name) const {
      std::string needle = "\r\n" + std::string(name) + ": ";
      auto at = head.find(needle);
      if (at == std::string::npos) return {};
      auto end = head.find("\r\n", at + needle.size());
      return head.substr(at + needle.size(), end - at - needle.size());
    }
  };

  // Reads one answer framed by Content-Length; nullopt when the connection
  // ends first or nothing arrives in time.
  std::optional<Answer> ReadAnswer(std::chrono::milliseconds timeout = 5s, bool headOnly = false) {
    // One deadline covers the head and the body together, so an answer that trickles in cannot
    // stretch the wait.
    auto end = Clock::now() + timeout;
    size_t headEnd;
    // The buffer is searched before the socket is read, because an earlier read may already have
    // brought in this answer behind the previous one.
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(end)) return std::nullopt;
    }
    Answer a;
    // The two extra characters keep the line end of the last header, which Header needs to find
    // where that value stops.
    a.head = buf_.substr(0, headEnd + 2);
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset 9.
    a.status = std::stoi(a.head.substr(9, 3));
    // The leading zero makes a missing length parse as 0 instead of throwing, and does not change
    // a present one: "0" + "11" is read as 11. An answer to HEAD names a length without sending a
    // body, so headOnly must override the header.
    size_t length = headOnly ? 0 : std::stoul("0" + a.Header("Content-Length"));
    while (buf_.size() < headEnd + 4 + length) {
      if (!Fill(end)) return std::nullopt;
    }
    a.body = buf_.substr(headEnd + 4, length);
    // Removes just this answer. Bytes after it belong to the next one and must stay for the next
    // call.
    buf_.erase(0, headEnd + 4 + length);
    return a;
  }

  // True when the server closes the connection within timeout (anything it
  // still sends is kept in Rest()).
  bool ClosedByPeer(std::chrono::milliseconds timeout = 5s) {
    // Keeps reading until the end of the stream, since unread data would hide the close. Running
    // out of time gives false, which tests also use to show that a connection is still open.
    auto end = Clock::now() + timeout;
    for (;;) {
      int r = FillOnce(end);
      if (r == 0) return true;
      if (r < 0) return false;
    }
  }
  const std::string& Rest() const { return buf_; }

 private:
  bool Fill(Clock::time_point end) { return FillOnce(end) > 0; }
  // >0 data, 0 closed, <0 timed out.
  int FillOnce(Clock::time_point end) {
    // What is left of the caller's deadline is worked out afresh for each read. Once less than a
    // millisecond remains the result is a time-out, even if data is waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A reset by the server counts as closed, just like an orderly end of stream.
    if (n <= 0) return 0;
    buf_.append(chunk, static_cast<size_t>(n));
    return 1;
  }

  int fd_ = -1;
  std::string buf_;
};

// Opens and closes in a test's hands: a gate a handler waits on.
struct Gate {
  std::promise<void> open;
  // A shared future lets many handler threads wait on the same gate. It is initialized from open,
  // so open has to stay declared before it.
  std::shared_future<void> opened = open.get_future().share();
  // A promise can be set just once; swallowing the error makes a second Open harmless.
  void Open() {
    try {
      open.set_value();
    } catch (const std::future_error&) {
    }
  }
};

// An HttpServer listening on a free port, served on a thread of its own.
class Served {
 public:
  // The server exists before the thread that uses it starts, and the constructor returns once the
  // port accepts connections, so a test can send its first request without racing the listener.
  explicit Served(Router router, ServerOptions options = {}) : port_(FreePort()) {
    server_ = std::make_unique<HttpServer>("127.0.0.1:" + std::to_string(port_), std::move(router), options);
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    if (!testsupport::WaitForPort(port_)) throw std::runtime_error("server did not listen");
  }
  ~Served() {
    // The future is no longer valid when a test has taken the result of ListenAndServe with get().
    // Such a test has begun the shutdown itself, and waiting on an empty future would be
    // undefined.
    if (serving_.valid()) {
      (void)server_->Shutdown(Clock::now() + 2s);
      serving_.wait();
    }
  }
  int Port() const { return port_; }
  HttpServer& Server() { return *server_; }
  // Given by reference so that a test can wait for the end of serving and take its result. After
  // get() the destructor leaves the shutdown to the test.
  std::future<errors::Result<>>& Serving() { return serving_; }

 private:
  int port_;
  std::unique_ptr<HttpServer> server_;
  std::future<errors::Result<>> serving_;
};

// The root handler puts the method, path, query and Accept header into one line, so a single
// comparison shows what reached the handler: a bare GET of /one gives "GET /one ? accept=". The
// other routes each provoke one special answer, such as a body set on a 204.
Router EchoRouter() {
  Router router;
  router.Handle("/", [](const Request& req, Response& res) {
    res.SetHeader("Content-Type", "text/plain");
    res.body = req.method + " " + req.path + " ?" + req.query + " accept=" + std::string(req.Header("ACCEPT"));
  });
  router.Handle("/bare", [](const Request&, Response& res) { res.body = "no type given"; });
  router.Handle("/empty", [](const Request&, Response& res) {
    res.status = 204;
    res.body = "dropped";
  });
  router.Handle("/throw", [](const Request&, Response&) { throw std::runtime_error("handler bug"); });
  return router;
}

TEST(HttpServer, AnswersWithDateLengthAndTypeAndPassesTheRequestThrough) {
  Served s(EchoRouter());

  // The path reaches the handler decoded, so %2F has become a slash, while the query keeps its %20
  // for Query to decode later.
  auto r = HttpRequest(s.Port(), "POST", "/a%2Fb/c?x=1&y=%20", {{"Accept", "text/plain"}}, "ignored body");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /a/b/c ?x=1&y=%20 accept=text/plain");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_TRUE(r.Header("Date").ends_with(" GMT")) << r.Header("Date");

  auto bare = HttpGet(s.Port(), "/bare");
  EXPECT_EQ(bare.body, "no type given");
  // The handler set no type, so this one is filled in by the server.
  EXPECT_EQ(bare.Header("Content-Type"), "text/plain; charset=utf-8");

  // The handler did set a body, but a 204 answer has none, so the server must drop it together
  // with the headers that describe it.
  auto empty = HttpGet(s.Port(), "/empty");
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.HasHeader("Content-Type"));
  EXPECT_FALSE(empty.HasHeader("Content-Length"));

  // An absolute target is routed by its path.
  auto absolute = HttpGet(s.Port(), "http://example.test/abs?q");
  EXPECT_EQ(absolute.body, "GET /abs ?q accept=");
}

TEST(HttpServer, HeadGetsTheHeadersOfGetWithoutTheBody) {
  Served s(EchoRouter());
  Client c(s.Port());
  // Both requests go out in one write. If the server sent a body for the HEAD, its bytes would
  // stand in front of the second status line and spoil the next ReadAnswer.
  c.Send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\nGET /y HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = c.ReadAnswer(5s, /*headOnly=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length is that of the body the handler produced, 17 bytes for "HEAD /x ? accept=", though
  // none of them are sent.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(std::string("HEAD /x ? accept=").size()));
  // The next answer starts right after the head: no body bytes in between.
  auto next = c.ReadAnswer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /y ? accept=");
}

TEST(HttpServer, KeepsAConnectionAliveAcrossRequestsUntilTheClientAsksToClose) {
  Served s(EchoRouter());
  Client c(s.Port());

  c.Send("GET /one HTTP/1.1\r\nHost: t\r\n\r\n");
  auto first = c.ReadAnswer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "GET /one ? accept=");
  // An empty string here means that the header is absent: HTTP/1.1 connections persist by default,
  // so nothing has to be announced.
  EXPECT_EQ(first->Header("Connection"), "");

  // A body on the same connection is read and dropped, chunked or not, and
  // does not leak into the next request.
  c.Send("POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world");
  auto second = c.ReadAnswer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST /two ? accept=");

  // One chunk of five bytes, then the zero-size chunk and the empty line that end the body. If the
  // server stopped reading short of that end, the leftover would be taken for the start of the
  // next request.
  c.Send("POST /three HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  auto third = c.ReadAnswer();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "POST /three ? accept=");

  c.Send("GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto last = c.ReadAnswer();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

// HTTP/1.0 has no persistent connections unless the client asks for them, and it does not require
// a Host header, so this short request is valid and ends the connection.
TEST(HttpServer, ClosesAnHttp10ConnectionAfterItsAnswer) {
  Served s(EchoRouter());
  Client c(s.Port());
  c.Send("GET /old HTTP/1.0\r\n\r\n");
  auto a = c.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /old ? accept=");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST(HttpServer, AnswersContinueBeforeReadingAnAnnouncedBody) {
  Served s(EchoRouter());
  Client c(s.Port());
  c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until the interim answer has come. A server that waited for the body
  // first would leave both sides waiting, and this read would time out.
  auto interim = c.ReadAnswer(5s, /*headOnly=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.Send("data");
  auto a = c.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /upload ? accept=");
}

TEST(HttpServer, RefusesRequestsItCannotReadAndClosesTheirConnection) {
  Served s(EchoRouter());
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // With 9 KiB in one header the request is over the 8 KiB bound whatever else it holds; the
  // accepted request at the end of the test stays under it with 7 KiB.
  const std::string hugeHeader = "X-Big: " + std::string(9 * 1024, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"space in method", "G T / HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400},
      {"bad percent escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET healthz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"headers over 8 KiB", "GET / HTTP/1.1\r\nHost: t\r\n" + hugeHeader + "\r\n", 431},
      {"body over 1 MiB", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(s.Port());
    // The case with the large body announces 2000000 bytes and sends none of them, so the refusal
    // has to come from the Content-Length alone.
    client.Send(c.request);
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_EQ(a->Header("Content-Type"), "text/plain; charset=utf-8");
    // Each refused request must end its connection, because after broken framing the server cannot
    // tell where a next request would begin.
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // Headers just under the bound are fine.
  auto fine = HttpGet(s.Port(), "/", {{"X-Big", std::string(7 * 1024, 'a')}});
  EXPECT_EQ(fine.status, 200);
}

TEST(HttpServer, SurvivesAThrowingHandlerAndAClientThatLeavesMidAnswer) {
  Router router = EchoRouter();
  // 32 MiB is far more than socket buffers usually hold, so the server is still writing when the
  // client goes away.
  router.Handle("/big", [](const Request&, Response& res) { res.body.assign(32 * 1024 * 1024, 'x'); });
  Served s(std::move(router));

  Client thrower(s.Port());
  thrower.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
  auto a = thrower.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500);
  EXPECT_TRUE(thrower.ClosedByPeer());

  for (int i = 0; i < 3; ++i) {
    Client leaver(s.Port());
    leaver.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    leaver.Close();
  }
  // A new connection shows that neither the exception nor the broken writes brought the server
  // down.
  EXPECT_EQ(HttpGet(s.Port(), "/still-here").body, "GET /still-here ? accept=");
}

TEST(HttpServer, SlowHandlersDoNotDelayOtherRequests) {
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  Router router = EchoRouter();
  // The gate and the counter are captured as shared pointers by value, so they stay alive for as
  // long as the handler does, even past the end of the test body.
  router.Handle("/slow", [gate, started](const Request&, Response& res) {
    ++*started;
    gate->opened.wait();
    res.body = "slow done";
  });
  Served s(std::move(router));

  // More slow requests in flight than a small fixed pool would have threads.
  constexpr int kSlow = 24;
  std::vector<std::future<testsupport::HttpResponse>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return HttpGet(s.Port(), "/slow"); }));
  }
  // The wait has an end so that a server which runs too few handlers at once fails the next check
  // instead of hanging here.
  auto until = Clock::now() + 10s;
  while (started->load() < kSlow && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started->load(), kSlow) << "every slow request reached its handler at the same time";

  auto fast = HttpGet(s.Port(), "/fast");
  EXPECT_EQ(fast.body, "GET /fast ? accept=");
  // A zero wait just looks at the state. None of the slow requests may be done yet, which proves
  // that the fast one was answered while all of them were blocked.
  for (auto& f : slow) EXPECT_NE(f.wait_for(0s), std::future_status::ready) << "the gate is still shut";

  gate->Open();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow done");
}

// ------------------------------------------------------------- listening

TEST(HttpServer, ListenFailuresSayWhatWentWrong) {
  // Holds a port for the first case, which must fail because the address is in use.
  Served busy(EchoRouter());
  struct Case {
    std::string address;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(busy.Port()),
       "listen tcp 127.0.0.1:" + std::to_string(busy.Port()) + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:http8", "listen tcp: address 127.0.0.1:http8: invalid port"},
      {"192.0.2.1:" + std::to_string(FreePort()), "bind: cannot assign requested address"},
  };
  // The last case takes an address from a range reserved for documentation, which no interface
  // here should carry, so the bind itself fails. The malformed addresses are turned down with a
  // text that names what is wrong with them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    HttpServer server(c.address, EchoRouter());
    auto r = server.ListenAndServe();
    ASSERT_FALSE(r);
    // A substring is enough, because the expected text of the last case leaves out the address and
    // its port.
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    // Callers tell a failure to listen from an ordinary shutdown by this error, so the two must
    // not be mixed up.
    EXPECT_FALSE(errors::Is(r.error(), ErrServerClosed));
  }
  // The failures did not disturb the server that owns the port.
  EXPECT_EQ(HttpGet(busy.Port(), "/ok").status, 200);
}

TEST(HttpServer, ListensOnANameAndOnEveryAddress) {
  // An empty host stands for every local address.
  for (std::string host : {"localhost", ""}) {
    SCOPED_TRACE("host '" + host + "'");
    int port = FreePort();
    HttpServer server(host + ":" + std::to_string(port), EchoRouter());
    auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
    ASSERT_TRUE(testsupport::WaitForPort(port));
    EXPECT_EQ(HttpGet(port, "/n").status, 200);
    // ListenAndServe blocks while it serves, so the shutdown has to come before its result is
    // taken below.
    ASSERT_TRUE(server.Shutdown(Clock::now() + 1s));
    auto r = serving.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrServerClosed));
  }
}

// A TCP socket bound to 127.0.0.1 on a port of the system's choosing; it
// listens when asked.
files::Descriptor BoundSocket(int type, bool listening, int* port = nullptr) {
  // The descriptor owns the socket from the start, so the throw below does not leak it.
  files::Descriptor fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The address leaves the port at 0, which lets the system choose one at bind. getsockname runs
  // last to read the chosen port back into addr.
  if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      (listening && ::listen(fd.Get(), 16) != 0) ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    throw std::runtime_error("cannot make a socket");
  }
  if (port) *port = ntohs(addr.sin_port);
  return fd;
}

TEST(HttpServer, ServesOnEveryAddressAndListensOnAllOrNone) {
  const bool v6 = testsupport::HasIPv6Loopback();
  const int port = FreePort(), other = FreePort();
  Listeners listeners;
  listeners.addresses = {"127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(other)};
  // The IPv6 address reuses the port of the first IPv4 one, so the server must be able to hold
  // both families on the same number.
  if (v6) listeners.addresses.push_back("[::1]:" + std::to_string(port));
  // Held by pointer so that the test can destroy the server midway and then check that its ports
  // were released.
  auto server = std::make_unique<HttpServer>(std::move(listeners), EchoRouter());
  auto serving = std::async(std::launch::async, [&] { return server->ListenAndServe(); });
  ASSERT_TRUE(testsupport::WaitForPort(port));
  ASSERT_TRUE(testsupport::WaitForPort(other));
  EXPECT_EQ(HttpGet(port, "/a").status, 200);
  EXPECT_EQ(HttpGet(other, "/b").status, 200);
  if (v6) {
    EXPECT_EQ(testsupport::StatusOverIPv6(port, "/c"), 200);
  } else {
    std::cout << "no IPv6 loopback here: only the IPv4 addresses were tried\n";
  }
  ASSERT_TRUE(server->Shutdown(Clock::now() + 1s));
  auto r = serving.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrServerClosed));
  server.reset();
  EXPECT_FALSE(testsupport::WaitForPort(port, 0ms)) << "a listener outlived its server";
  EXPECT_FALSE(testsupport::WaitForPort(other, 0ms)) << "a listener outlived its server";

  // One address that cannot be bound: the error names it, and the ones
  // bound before it are let go.
  Served busy(EchoRouter());
  const int free = FreePort();
  const std::string taken = "127.0.0.1:" + std::to_string(busy.Port());
  // The free address stands first, so it is already bound when the taken one fails. The second,
  // empty list holds the handed-over sockets.
  HttpServer failing(Listeners{{"127.0.0.1:" + std::to_string(free), taken}, {}}, EchoRouter());
  r = failing.ListenAndServe();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "listen tcp " + taken + ": bind: address already in use");
  // The failed server is still alive at this point, so the port can be free only if ListenAndServe
  // itself released it on failure rather than leaving that to the destructor.
  HttpServer onFree("127.0.0.1:" + std::to_string(free), EchoRouter());
  auto freeServing = std::async(std::launch::async, [&] { return onFree.ListenAndServe(); });
  EXPECT_TRUE(testsupport::WaitForPort(free)) << "the first address was not let go";
  ASSERT_TRUE(onFree.Shutdown(Clock::now() + 1s));
  freeServing.wait();
}

TEST(HttpServer, ServesOnListeningSocketsItIsHandedAndRefusesOtherDescriptors) {
  int port = 0;
  Listeners handed;
  // The socket already listens when it is handed over, and the port is the one the system chose
  // for it.
  handed.sockets.push_back(BoundSocket(SOCK_STREAM, true, &port));
  handed.addresses = {"127.0.0.1:1"};  // the sockets replace the addresses
  auto server = std::make_unique<HttpServer>(std::move(handed), EchoRouter());
  auto serving = std::async(std::launch::async, [&] { return server->ListenAndServe(); });
  ASSERT_TRUE(testsupport::WaitForPort(port));
  EXPECT_EQ(HttpGet(port, "/handed").body, "GET /handed ? accept=");
  ASSERT_TRUE(server->Shutdown(Clock::now() + 1s));
  serving.wait();
  server.reset();
  EXPECT_FALSE(testsupport::WaitForPort(port, 0ms)) << "the server owns the socket and closes it";

  int pair[2];
  // A connected Unix stream is a valid socket of the wrong family. One end is closed at once and
  // the other goes to the descriptor in the table below.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  struct Case {
    std::string name;
    files::Descriptor fd;
  };
  Case cases[] = {
      {"bound but not listening", BoundSocket(SOCK_STREAM, false)},
      {"UDP", BoundSocket(SOCK_DGRAM, false)},
      {"a unix stream", files::Descriptor(pair[0])},
  };
  // Not const, because each descriptor is moved out of the table into the server.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number is read before the move, since the expected error names it.
    const int fd = c.fd.Get();
    Listeners listeners;
    listeners.sockets.push_back(std::move(c.fd));
    HttpServer refusing(std::move(listeners), EchoRouter());
    auto r = refusing.ListenAndServe();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "listen fd " + std::to_string(fd) + ": not a listening TCP socket");
  }
}

// ---------------------------------------------------------------- bounds

// Sends a request that never stops growing, a piece at a time, until the
// server answers or closes (or a generous bound is reached).
std::string FloodUntilAnswered(int port, const std::string& head, const std::string& piece) {
  // Without a connection the result is empty, which fails the caller's check of the status line.
  int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return {};
  std::string sent = head, got;
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char chunk[4096];
  // Gives up after 4 MiB, so a server with no bound fails the test instead of keeping it busy
  // forever.
  for (std::size_t total = head.size(); total < 4 * 1024 * 1024; total += piece.size()) {
    pollfd p{fd, POLLIN, 0};
    // A poll with no wait looks for an answer or a close before each piece. Sending on after that
    // could draw a reset and lose the answer before it is read.
    if (::poll(&p, 1, 0) > 0) break;
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
  }
  // Read the answer and then until the server closes.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Five seconds of silence end the read, so a server that answers but does not close still lets
    // the test go on.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(HttpServerBounds, RefusesChunkedFramingThatNeverEnds) {
  Served s(EchoRouter());
  const std::string head = "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string start;  // sent once after the head
    std::string piece;  // then repeated
  };
  // None of these floods reaches the 1 MiB body bound. A piece of the last one is 1007 bytes long
  // but carries one byte of body, so the full 4 MiB holds only about 4 KiB of it. The server
  // therefore has to limit the framing as well.
  const std::vector<Case> cases = {
      {"chunk-size line", "", std::string(1024, '0')},
      {"chunk extension", "5;name=", std::string(1024, 'v')},
      {"trailer", "0\r\n", "X-Trailer-Field: " + std::string(1000, 't') + "\r\n"},
      // Each line is short, but together they outgrow the header's limit.
      {"many small extensions", "", "1;" + std::string(1000, 'e') + "\r\nx\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = FloodUntilAnswered(s.Port(), head + c.start, c.piece);
    // Either status will do; what counts is that the server answers and ends the connection while
    // the request is still growing.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ") || answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 80);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  }
  // Ordinary chunked bodies with a trailer still pass.
  Client ok(s.Port());
  // Uses a chunk extension and a trailer, the same features as the floods, but in an ordinary
  // size.
  ok.Send(head + "3;a=b\r\nabc\r\n0\r\nX-T: 1\r\n\r\n");
  auto a = ok.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /x ? accept=");
}

TEST(HttpServerBounds, ClosesARequestThatDoesNotArriveInTime) {
  ServerOptions options;
  // Short, so the test need not wait long. The three clients cover a connection with no bytes, one
  // that stops midway and one that keeps sending.
  options.requestTimeout = 300ms;
  Served s(EchoRouter(), options);

  Client silent(s.Port());
  Client partial(s.Port());
  partial.Send("GET /half HTTP/1.1\r\nHost: t\r\n");
  Client trickle(s.Port());
  // A byte now and then does not buy more time: the limit is for the whole
  // request.
  auto trickling = std::async(std::launch::async, [&] {
    // The line has 34 characters, so at 100 ms each it takes over three seconds, more than ten
    // times the limit, and it would not complete the headers even then.
    for (char c : std::string("GET /slowly-sent-target HTTP/1.1\r\n")) {
      try {
        // Send throws once the server has closed the connection. That is the expected end of the
        // loop, not a failure.
        trickle.Send(std::string(1, c));
      } catch (const std::runtime_error&) {
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(silent.ClosedByPeer(10s));
  EXPECT_TRUE(partial.ClosedByPeer(10s));
  EXPECT_TRUE(trickle.ClosedByPeer(10s));
  trickling.wait();
  // Joining what the three clients received checks them together: the server must send no bytes
  // before it closes.
  EXPECT_EQ(silent.Rest() + partial.Rest() + trickle.Rest(), "") << "closed without an answer";

  EXPECT_EQ(HttpGet(s.Port(), "/on-time").status, 200);
}

TEST(HttpServerBounds, ClosesAKeptAliveConnectionOnlyAfterTheIdleTimeOut) {
  ServerOptions options;
  options.requestTimeout = 200ms;
  // The idle time is far above the request limit, so a close during the wait below could come only
  // from the wrong timer.
  options.idleTimeout = 60s;
  Served patient(EchoRouter(), options);
  Client kept(patient.Port());
  kept.Send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(kept.ReadAnswer());
  // Well past the request time-out, the idle connection is still there.
  EXPECT_FALSE(kept.ClosedByPeer(1500ms));
  kept.Send("GET /2 HTTP/1.1\r\nHost: t\r\n\r\n");
  auto second = kept.ReadAnswer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET /2 ? accept=");

  // Now the idle time is short as well. A completed request precedes the wait, so the connection
  // ends as an idle one and not as a request that came too late.
  options.idleTimeout = 300ms;
  Served brisk(EchoRouter(), options);
  Client idle(brisk.Port());
  idle.Send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.ReadAnswer());
  EXPECT_TRUE(idle.ClosedByPeer(10s));
  EXPECT_EQ(idle.Rest(), "");
}

TEST(HttpServerBounds, AtTheConnectionCapTheLongestIdleConnectionMakesRoom) {
  ServerOptions options;
  options.maxConnections = 8;
  Served s(EchoRouter(), options);

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Client>(s.Port()));
    // Each client completes one request before the next connects, so all eight are idle and their
    // order by idle time is the order in the vector.
    idle.back()->Send("GET /warm HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(idle.back()->ReadAnswer());
  }
  // Nothing is closed before a new connection needs the room.
  for (auto& c : idle) EXPECT_FALSE(c->ClosedByPeer(100ms));
  // Each new connection is served; the oldest idle ones give way, in order.
  std::vector<std::unique_ptr<Client>> fresh;
  for (int i = 0; i < 3; ++i) {
    fresh.push_back(std::make_unique<Client>(s.Port()));
    fresh.back()->Send("GET /new HTTP/1.1\r\nHost: t\r\n\r\n");
    auto a = fresh.back()->ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  // Eight idle connections and three new ones make eleven, three over the cap, so numbers 0, 1 and
  // 2 had to go.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(idle[i]->ClosedByPeer(5s)) << i;
  EXPECT_FALSE(idle[3]->ClosedByPeer(100ms)) << "one connection gave way for each new one";
  // The last of the first eight has been idle for the shortest time among them, and it must still
  // accept a request.
  idle.back()->Send("GET /still HTTP/1.1\r\nHost: t\r\n\r\n");
  auto a = idle.back()->ReadAnswer();
  ASSERT_TRUE(a) << "the newest idle connection was kept";
  EXPECT_EQ(a->body, "GET /still ? accept=");
}

TEST(HttpServerBounds, ConnectionsWithRequestsInProgressAreNeverClosedForRoom) {
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  Router router = EchoRouter();
  router.Handle("/slow", [gate, started](const Request&, Response& res) {
    ++*started;
    gate->opened.wait();
    res.body = "slow done";
  });
  ServerOptions options;
  // Four slow requests fill the cap exactly, which leaves no idle connection that could give way.
  options.maxConnections = 4;
  Served s(std::move(router), options);

  std::vector<std::future<testsupport::HttpResponse>> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(std::async(std::launch::async, [&] { return HttpGet(s.Port(), "/slow"); }));
  auto until = Clock::now() + 10s;
  while (started->load() < 4 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started->load(), 4);

  // A fifth waits for room instead of displacing a running request.
  auto fifth = std::async(std::launch::async, [&] { return HttpGet(s.Port(), "/fifth"); });
  // The fifth must neither be answered nor be refused while the cap is full; either would make its
  // future ready within this half second.
  EXPECT_EQ(fifth.wait_for(500ms), std::future_status::timeout);
  gate->Open();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow done");
  // The waiting connection is served once the finished requests have made room.
  EXPECT_EQ(fifth.get().body, "GET /fifth ? accept=");
}

TEST(HttpServerBounds, BlockingHandlersRunAtMostTheCapAtOnceWhileQuickOnesAnswer) {
  auto gate = std::make_shared<Gate>();
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  Router router = EchoRouter();
  // running rises and falls with the handlers, started only rises, and most keeps the highest
  // value that running reached.
  router.Handle("/slow", [=](const Request&, Response& res) {
    int now = ++*running;
    // Raises most to now unless another thread has already stored as much. When the exchange fails
    // it reloads seen, so the loop tries again or stops: with most at 1 and now at 2 it stores 2,
    // but if another handler got there first it ends at once.
    for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
    }
    ++*started;
    gate->opened.wait();
    --*running;
    res.body = "slow done";
  });
  router.HandleQuick("/quick", [](const Request&, Response& res) { res.body = "quick"; });
  ServerOptions options;
  options.maxBlockingHandlers = 2;
  Served s(std::move(router), options);

  std::vector<std::future<testsupport::HttpResponse>> slow;
  for (int i = 0; i < 6; ++i) slow.push_back(std::async(std::launch::async, [&] { return HttpGet(s.Port(), "/slow"); }));
  auto until = Clock::now() + 10s;
  while (started->load() < 2 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);  // room for a wrongly started third
  EXPECT_EQ(started->load(), 2);

  // Both slots for blocking handlers are taken and four more requests wait for them, so these
  // answers show that quick handlers do not need such a slot.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpGet(s.Port(), "/quick").body, "quick");
  EXPECT_EQ(started->load(), 2);

  gate->Open();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow done");
  // Checked after all six have finished, so it covers the later handlers that started as slots
  // became free, not just the first two.
  EXPECT_EQ(most->load(), 2);
}

// This thread's niceness, and that of a command it starts.
std::string Niceness() {
  // Linux keeps niceness per thread, and getpriority accepts a thread id here, so this reads the
  // calling thread rather than the process as a whole.
  std::string text = std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))));
  std::string child;
  // Run without arguments, nice prints the niceness it inherited from the thread that started it.
  if (FILE* p = ::popen("nice", "r")) {
    char buf[32] = {};
    if (std::fgets(buf, sizeof buf, p)) child = buf;
    ::pclose(p);
  }
  while (!child.empty() && child.back() == '\n') child.pop_back();
  // The result has the form "7 7", the thread's value first. If the command could not run, the
  // second part is empty and the comparison in the test fails.
  return text + " " + child;
}

TEST(HttpServerBounds, BlockingHandlersRunAtTheirOwnNicenessAndQuickOnesDoNot) {
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  // 19 is the highest niceness Linux allows, so the second value is capped there in case the tests
  // themselves already run at a raised one.
  for (int nice : {0, std::min(base + 7, 19)}) {
    SCOPED_TRACE(nice);
    Router router;
    router.Handle("/blocking", [](const Request&, Response& res) { res.body = Niceness(); });
    router.HandleQuick("/quick", [](const Request&, Response& res) { res.body = Niceness(); });
    ServerOptions options;
    options.blockingHandlerNice = nice;
    Served s(std::move(router), options);
    // The option can only raise the niceness. If the tests run at 5, a setting of 0 leaves the
    // handlers at 5 and a setting of 12 moves them to 12.
    const int want = std::max(base, nice);
    EXPECT_EQ(HttpGet(s.Port(), "/blocking").body, std::to_string(want) + " " + std::to_string(want));
    EXPECT_EQ(HttpGet(s.Port(), "/quick").body, std::to_string(base) + " " + std::to_string(base));
    // Later jobs on the same threads keep it, and the process keeps its own.
    EXPECT_EQ(HttpGet(s.Port(), "/blocking").body, std::to_string(want) + " " + std::to_string(want));
    // Read again on the test's own thread, which must not be affected by what the handler threads
    // do to themselves.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), base);
  }
}

TEST(HttpServerBounds, AClientThatLeavesStopsItsRequest) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<std::promise<void>>();
  auto stopped = std::make_shared<std::promise<bool>>();
  auto waitingRan = std::make_shared<std::atomic<int>>(0);
  Router router = EchoRouter();
  router.Handle("/hold", [=](const Request&, Response& res) {
    // A promise can be set once only, which is enough because the test sends a single request to
    // this route.
    entered->set_value();
    gate->opened.wait();
    res.body = "held";
  });
  router.Handle("/waiting", [=](const Request&, Response&) { ++*waitingRan; });
  router.Handle("/watch", [=](const Request& req, Response&) {
    // The loop ends by itself after 20 s, so a stop that never comes does not leave the handler
    // running for good.
    auto until = Clock::now() + 20s;
    while (!req.stop.stop_requested() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    // Reports the state of the token, which tells a requested stop from a loop that merely ran out
    // of time.
    stopped->set_value(req.stop.stop_requested());
  });
  ServerOptions options;
  // With one thread for blocking handlers, a held request keeps whatever comes after it in the
  // queue.
  options.maxBlockingHandlers = 1;
  Served s(std::move(router), options);

  // The only pool thread is held; a request behind it whose client leaves
  // never runs.
  Client holder(s.Port());
  holder.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  // Makes sure the only thread is taken before the next request is sent; otherwise that one could
  // run first.
  entered->get_future().wait();
  {
    // The end of the enclosing block destroys this client, and that closes its connection without
    // reading an answer.
    Client leaver(s.Port());
    leaver.Send("GET /waiting HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(200ms);  // let the server queue it
  }
  std::this_thread::sleep_for(200ms);  // let the server see the departure
  gate->Open();
  auto held = holder.ReadAnswer();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "held");

  // A running request sees its stop token requested when the client leaves.
  {
    Client leaver(s.Port());
    leaver.Send("GET /watch HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(200ms);
  }
  auto result = stopped->get_future();
  ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // By now the same single thread has also run the later /watch request, so a queued /waiting
  // would have had its turn.
  EXPECT_EQ(waitingRan->load(), 0);
  EXPECT_EQ(HttpGet(s.Port(), "/after").status, 200);
}

TEST(HttpServerBounds, AClientThatOnlyStopsSendingStillGetsItsAnswer) {
  auto entered = std::make_shared<std::promise<void>>();
  Router router = EchoRouter();
  router.Handle("/watch", [=](const Request& req, Response& res) {
    entered->set_value();
    auto until = Clock::now() + 20s;
    while (!req.stop.stop_requested() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    res.body = req.stop.stop_requested() ? "told to stop" : "not told";
  });
  Served s(std::move(router));
  // Uses the bare descriptor because Client has no way to close just its sending side.
  int fd = testsupport::ConnectLoopback(s.Port());
  ASSERT_GE(fd, 0);
  std::string request = "GET /watch HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The sending side is closed only once the handler runs, so the end of input arrives during the
  // request and not before it.
  entered->get_future().wait();
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  // Closing one direction does request the stop, but it must not discard the answer: the handler
  // ends early and its body still arrives. The status and the Connection header around this line
  // complete the check.
  EXPECT_TRUE(got.ends_with("told to stop")) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
}

// -------------------------------------------------------------- shutdown

TEST(HttpServerShutdown, ClosesIdleConnectionsAtOnceAndLetsRunningRequestsFinish) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<std::promise<void>>();
  Router router = EchoRouter();
  router.Handle("/slow", [gate, entered](const Request&, Response& res) {
    entered->set_value();
    gate->opened.wait();
    res.body = "finished";
  });
  Served s(std::move(router));

  // One connection is idle and the other is inside a handler, so the shutdown meets both kinds at
  // once.
  Client idle(s.Port());
  idle.Send("GET /warm HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.ReadAnswer());

  Client busy(s.Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // The shutdown must find the request already in its handler, or the test would not show that a
  // running one is allowed to finish.
  entered->get_future().wait();

  // Shutdown blocks until the running request is done, so it needs a thread of its own while the
  // test goes on to open the gate.
  auto shutdown = std::async(std::launch::async, [&] { return s.Server().Shutdown(Clock::now() + 20s); });

  // Serving ends as soon as the shutdown begins, with the closed error.
  ASSERT_EQ(s.Serving().wait_for(5s), std::future_status::ready);
  // Takes the result, so the destructor of Served will not start a second shutdown.
  auto served = s.Serving().get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(errors::Is(served.error(), ErrServerClosed));
  EXPECT_EQ(served.error().Text(), "http: Server closed");

  EXPECT_TRUE(idle.ClosedByPeer(5s)) << "the idle keep-alive connection is closed at once";
  EXPECT_NE(shutdown.wait_for(200ms), std::future_status::ready) << "a request is still running";
  // No new connections once the shutdown has begun.
  EXPECT_EQ(HttpGet(s.Port(), "/late").status, 0);

  gate->Open();
  auto answer = busy.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "finished");
  // The client did not ask for a close. The server announces one because it is shutting down and
  // will take no further request on this connection.
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(busy.ClosedByPeer());
  ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  // The last request finished long before the 20 s deadline, so the shutdown reports success.
  EXPECT_TRUE(shutdown.get());
}

TEST(HttpServerShutdown, GivesUpAtTheDeadlineWhenARequestIsStillRunning) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<std::promise<void>>();
  Router router;
  router.Handle("/slow", [gate, entered](const Request&, Response& res) {
    entered->set_value();
    gate->opened.wait();
    res.body = "too late";
  });
  auto port = FreePort();
  // Held by pointer instead of in a Served, because the test destroys the server while its handler
  // is still blocked.
  auto server = std::make_unique<HttpServer>("127.0.0.1:" + std::to_string(port), std::move(router));
  auto serving = std::async(std::launch::async, [&] { return server->ListenAndServe(); });
  ASSERT_TRUE(testsupport::WaitForPort(port));

  Client busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  entered->get_future().wait();

  // The deadline and the measured time start from the same instant, so the lower bound of 300 ms
  // below is exact. The upper bound shows that Shutdown does not wait for the handler.
  const auto begin = Clock::now();
  auto r = server->Shutdown(begin + 300ms);
  const auto took = Clock::now() - begin;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // ListenAndServe has returned its error although the shutdown failed: listening ends at once,
  // and the deadline only concerns running requests.
  EXPECT_FALSE(serving.get());

  // The abandoned request may still be running when the server goes away.
  server.reset();
  // Opened only after the server is destroyed, so the destructor cannot depend on the handler
  // finishing. The handler then resumes with the server gone, and its own shared pointers keep the
  // gate alive.
  gate->Open();
}

TEST(HttpServerShutdown, WaitsForARequestWhoseHeadersAreStillArriving) {
  Served s(EchoRouter());
  Client partial(s.Port());
  // The empty line that ends the headers is missing, so this request never becomes complete.
  partial.Send("GET /half HTTP/1.1\r\nHost: t\r\n");
  std::this_thread::sleep_for(500ms);  // let the server start reading it

  // A half-received request counts as running, not as idle, so Shutdown uses up its 200 ms and
  // then reports the deadline.
  auto r = s.Server().Shutdown(Clock::now() + 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
}

TEST(HttpServerShutdown, BeforeServingMakesListenReturnClosedAndSucceedsAtOnce) {
  HttpServer server("127.0.0.1:" + std::to_string(FreePort()), EchoRouter());
  // The deadline has passed by the time it is looked at, yet the call succeeds, because there is
  // nothing to wait for.
  EXPECT_TRUE(server.Shutdown(Clock::now()));
  // The server remembers the earlier shutdown, so this call returns at once instead of starting to
  // serve with nobody left to stop it.
  auto r = server.ListenAndServe();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrServerClosed));
}

}  // namespace
}  // namespace corvath::httpserver
