/*
 * Runs a client of a REST service over a unix socket against a small in-process HTTP server. Each
 * test sets up a server whose handler maps the request target to scripted bytes and a way to end
 * (answer, hang or close), then checks the returned body or the exact error kind and text. The
 * server's count of accepted connections shows whether connections were reused. Handlers capture
 * locals by reference and run on server threads, so those locals must be declared before the
 * server, whose destructor joins the threads. The later tests cover streaming, where the body
 * reaches a callback piece by piece.
 */
#include "pkg/restclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "pkg/budget/text_buffer.h"
#include "pkg/restclient/unix_server.h"
#include "support/process.h"

namespace corvath::restclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::Answer;
using testsupport::ChunkedAnswer;
using testsupport::Reply;
using testsupport::UnixServer;

// CORVATH_FIXTURES has to expand to a string literal, since it is joined to "/rest/" by literal
// concatenation.
std::string Fixture(const std::string& name) { return testsupport::ReadFile(CORVATH_FIXTURES "/rest/" + name); }

// googletest builds a new fixture object for each test, so every test gets its own directory and
// socket path.
class ClientTest : public ::testing::Test {
 protected:
  std::string dir = testsupport::MakeTempDir();
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string sock = dir + "/api.sock";

  // Only builds the client for the test's socket path; a test may call it before any server
  // listens there.
  Client Make(Options o = {}) { return Client(sock, o); }
};

TEST(SocketPathTest, AcceptsAbsolutePathsAndUnixURLs) {
  struct Case {
    std::string address;
    std::string path;  // empty: an error
  };
  const std::string relative = "neither an absolute path nor unix:///path";
  // The two long cases sit on either side of the limit: a slash and 106 letters make 107 bytes and
  // pass, one letter more makes 108 and is refused. The address field in sockaddr_un has 108 bytes
  // on Linux, one of them kept for the closing NUL.
  const std::vector<Case> cases = {
      {"/run/podman/podman.sock", "/run/podman/podman.sock"},
      {"unix:///run/user/1000/podman/podman.sock", "/run/user/1000/podman/podman.sock"},
      {"/" + std::string(106, 'x'), "/" + std::string(106, 'x')},
      {"", relative},
      {"podman.sock", relative},
      {"unix://podman.sock", relative},
      {"tcp://127.0.0.1:8080", relative},
      {"/" + std::string(107, 'x'), "longer than a unix socket path can be (107 bytes)"},
  };
  for (const auto& c : cases) {
    auto got = SocketPath(c.address);
    // The path column holds either the expected path or the expected error text. A leading slash
    // tells them apart, so an error text added here must not begin with one.
    if (!c.path.starts_with('/')) {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().Text(), c.path) << c.address;
    } else {
      ASSERT_TRUE(got) << c.address << ": " << got.error().Text();
      EXPECT_EQ(*got, c.path);
    }
  }
}

TEST_F(ClientTest, ReusesOneConnectionForRequestsInTurn) {
  // Echoing the target lets the loop match each answer to its own request; a leftover answer on
  // the shared connection would show up as a wrong number.
  UnixServer server(sock, [](const std::string& target) { return Reply{Answer(200, "OK", "\"" + target + "\"")}; });
  Client client = Make();
  for (int i = 0; i < 5; ++i) {
    auto body = client.Get("/v4.0.0/libpod/info?n=" + std::to_string(i));
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, "\"/v4.0.0/libpod/info?n=" + std::to_string(i) + "\"");
  }
  EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(ClientTest, SharesAFewConnectionsBetweenThreads) {
  UnixServer server(sock, [](const std::string& target) {
    std::this_thread::sleep_for(2ms);  // keeps requests overlapping
    return Reply{Answer(200, "OK", target)};
  });
  Options o;
  // Eight threads compete for three connections, so some requests have to wait for one that
  // another thread is using.
  o.maxConnections = 3;
  Client client = Make(o);
  std::vector<std::future<int>> workers;
  for (int t = 0; t < 8; ++t) {
    workers.push_back(std::async(std::launch::async, [&client, t] {
      int good = 0;
      for (int i = 0; i < 10; ++i) {
        std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto body = client.Get(target);
        // Adds 1 for an answer that arrived and belongs to this thread's target. The check of body
        // comes first, so a failed result is never dereferenced.
        good += body && *body == target;
      }
      return good;
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), 10);
  EXPECT_GE(server.Accepted(), 1);
  // The upper bound is the configured cap. The lower one is loose because how far the threads
  // overlap depends on scheduling.
  EXPECT_LE(server.Accepted(), 3);
}

TEST_F(ClientTest, ReadsChunkedAnswersAsTheServiceSendsThem) {
  // A whole answer of the real service, chunked framing included.
  const std::string raw = Fixture("raw_containers_json.http");
  ASSERT_THAT(raw, HasSubstr("Transfer-Encoding: chunked"));
  const std::string large(200000, 'x');
  UnixServer server(sock, [&](const std::string& target) {
    // Chunks of 7 bytes split 200000 bytes into 28571 full chunks and a last one of 3, so chunk
    // borders fall at many different places in whatever the client reads at once.
    if (target == "/small-chunks") return Reply{ChunkedAnswer(large, 7)};
    return Reply{raw};
  });
  Client client = Make();
  auto body = client.Get("/v4.0.0/libpod/containers/json?all=true");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, Fixture("containers_json.json"));
  auto many = client.Get("/small-chunks");
  ASSERT_TRUE(many) << many.error().Text();
  EXPECT_EQ(*many, large);
  // One connection for both requests means the first answer was read right through its closing
  // chunk; bytes left behind would have been taken for the start of the second.
  EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(ClientTest, AnswersBeyondTheCapFailNamingTheLimit) {
  const std::string big(size_t{1} << 20, 'x');
  // One byte below the 1 MiB cap, while the refused bodies are one byte above it (1048577). A body
  // of exactly 1 MiB is not tried.
  const std::string justFits((size_t{1} << 20) - 1, 'y');
  UnixServer server(sock, [&](const std::string& target) {
    if (target == "/length") return Reply{Answer(200, "OK", big + "z")};
    // Sixteen full chunks of 65536 bytes make exactly 1 MiB and a seventeenth carries the last
    // byte. No header announces the total, so the excess only shows while reading.
    if (target == "/chunked") return Reply{ChunkedAnswer(big + "z", 65536)};
    if (target == "/error") return Reply{Answer(500, "Internal Server Error", big + "z")};
    return Reply{Answer(200, "OK", justFits)};
  });
  Options o;
  o.maxAnswer = size_t{1} << 20;
  Client client = Make(o);
  for (std::string target : {"/length", "/chunked", "/error"}) {
    auto body = client.Get(target);
    // The streamed message is evaluated only when the assertion fails, which is when body holds a
    // value, so body->size() is valid there.
    ASSERT_FALSE(body) << target << " gave " << body->size() << " bytes";
    EXPECT_TRUE(errors::Is(body.error(), ErrTooLarge())) << body.error().Text();
    EXPECT_THAT(body.error().Text(), HasSubstr("limit of 1MiB")) << target;
  }
  auto fits = client.Get("/fits");
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->size(), justFits.size());
}

TEST_F(ClientTest, AnswersInFlightDrawOnASharedBudgetAndGiveItBackHoweverTheyEnd) {
  const std::string body(5000, 'x');
  UnixServer server(sock, [&](const std::string& target) {
    if (target == "/length") return Reply{Answer(200, "OK", body)};
    if (target == "/chunked") return Reply{ChunkedAnswer(body, 700)};
    if (target == "/error") return Reply{Answer(500, "Internal Server Error", body)};
    // The chunk size is hexadecimal: 800 announces 2048 bytes. All of them are sent, but the
    // closing chunk never follows, so the answer stays unfinished with 2048 bytes in.
    if (target == "/half") return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'y'), true};
    return Reply{"", true};
  });
  // Clients keep a pointer to this budget, so it is declared before them and outlives them.
  budget::MemoryBudget shared(size_t{1} << 20);
  Options o;
  o.budget = &shared;
  o.timeout = 500ms;
  Client client = Make(o);
  for (std::string target : {"/length", "/chunked"}) {
    auto ok = client.Get(target);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(*ok, body);
    EXPECT_EQ(shared.InUse(), 0u) << target;
  }
  EXPECT_FALSE(client.Get("/error"));
  EXPECT_EQ(shared.InUse(), 0u);

  // Another reader holds most of it: an announced length fails before it
  // is read, a chunked one as it passes, both naming the shared limit.
  {
    auto other = shared.Reserve();
    // Leaves 3000 bytes free, too few for the 5000-byte body. In chunks of 700, four (2800 bytes)
    // would still fit by payload alone and the fifth (3500) would not.
    ASSERT_TRUE(other.Grow((size_t{1} << 20) - 3000));
    for (std::string target : {"/length", "/chunked"}) {
      auto over = client.Get(target);
      ASSERT_FALSE(over) << target;
      EXPECT_TRUE(errors::Is(over.error(), ErrTooLarge())) << over.error().Text();
      EXPECT_EQ(over.error().Text(), "GET " + target + ": the answers in flight are larger than their limit of 1MiB");
      // Only the other reader's share may remain: the failed request has to return whatever it had
      // drawn before it hit the limit.
      EXPECT_EQ(shared.InUse(), (size_t{1} << 20) - 3000) << target;
    }
  }
  EXPECT_EQ(shared.InUse(), 0u);

  // Cut short at the deadline or by a stop with part of the answer in.
  auto late = client.Get("/half");
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), ErrDeadline())) << late.error().Text();
  EXPECT_EQ(shared.InUse(), 0u);
  // The 30 s time-out is far beyond what the test needs, so here the stop request ends the answer
  // and not the deadline.
  Client patient = Make(Options{.timeout = 30s, .budget = &shared});
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return patient.Get("/half", {.stop = stop.get_token()}); });
  // Polls until the partial body has been drawn from the budget. The 20 s bound is shorter than
  // the client's 30 s, so if the bytes never show up the checks below fail while the request is
  // still pending.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       shared.InUse() < 2048 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  // Drawn while in flight: the room reserved for what came in.
  EXPECT_GE(shared.InUse(), 2048u);
  // Room is taken in blocks rather than per byte, so more than 2048 may be in use, but not more
  // than the first block.
  EXPECT_LE(shared.InUse(), budget::TextBuffer::kFirstBlock);
  stop.request_stop();
  auto canceled = pending.get();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errors::Is(canceled.error(), ErrCanceled())) << canceled.error().Text();
  EXPECT_EQ(shared.InUse(), 0u);
}

TEST_F(ClientTest, ErrorAnswersCarryTheServiceMessage) {
  const std::string notFound = Fixture("raw_no_such_container.http");
  UnixServer server(sock, [&](const std::string& target) {
    if (target == "/500") {
      // The body also has a cause that differs from the message; the expected text shows that only
      // the message is quoted.
      return Reply{Answer(500, "Internal Server Error",
                          R"({"cause":"database is locked","message":"locking: database is locked","response":500})")};
    }
    if (target == "/text") return Reply{Answer(502, "Bad Gateway", "upstream went away\n")};
    return Reply{notFound};
  });
  Client client = Make();
  struct Case {
    std::string target;
    std::string text;
    bool notFound;
  };
  // Three sources of the text after the status: a captured 404, a JSON message, and a plain text
  // body, which is used as it is but without its final newline.
  const std::vector<Case> cases = {
      {"/v4.0.0/libpod/containers/0000000000000000/json",
       "GET /v4.0.0/libpod/containers/0000000000000000/json: 404 Not Found: no container with name or ID "
       "\"0000000000000000\" found: no such container",
       true},
      {"/500", "GET /500: 500 Internal Server Error: locking: database is locked", false},
      {"/text", "GET /text: 502 Bad Gateway: upstream went away", false},
  };
  for (const auto& c : cases) {
    auto body = client.Get(c.target);
    ASSERT_FALSE(body) << c.target;
    EXPECT_EQ(body.error().Text(), c.text);
    EXPECT_EQ(errors::Is(body.error(), ErrNotFound()), c.notFound) << c.target;
  }
  // Error answers are whole answers: the connection stays in use.
  EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(ClientTest, AHungServiceMeetsTheDeadline) {
  UnixServer server(sock, [](const std::string& target) {
    // Announces 100 bytes and sends 5, so the deadline has to cover the body as well as the wait
    // for the header.
    if (target == "/half") return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", true};
    return Reply{"", true};
  });
  Options o;
  o.timeout = 300ms;
  Client client = Make(o);
  for (std::string target : {"/silent", "/half"}) {
    auto body = client.Get(target);
    ASSERT_FALSE(body) << target;
    EXPECT_TRUE(errors::Is(body.error(), ErrDeadline())) << body.error().Text();
    EXPECT_THAT(body.error().Text(), HasSubstr(sock));
    EXPECT_THAT(body.error().Text(), HasSubstr("within 300ms"));
  }
  // A caller's earlier deadline counts too.
  Client patient = Make();
  // This client keeps the default time-out, so the 200 ms passed with the call comes first. The
  // error text differs from the one above and tells which of the two limits ended the request.
  auto body = patient.Get("/silent", {.deadline = std::chrono::steady_clock::now() + 200ms});
  ASSERT_FALSE(body);
  EXPECT_TRUE(errors::Is(body.error(), ErrDeadline())) << body.error().Text();
  EXPECT_THAT(body.error().Text(), HasSubstr("before the caller's deadline"));
}

TEST_F(ClientTest, AStopRequestEndsARequestInFlight) {
  UnixServer server(sock, [](const std::string&) { return Reply{"", true}; });
  Client client = Make();  // 30 s: only the stop can end it in time
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return client.Get("/hang", {.stop = stop.get_token()}); });
  while (server.Targets().empty()) std::this_thread::sleep_for(5ms);
  // The loop above waits until the server has recorded the target, so the stop meets a request
  // that was already sent and not one still connecting.
  stop.request_stop();
  auto body = pending.get();
  ASSERT_FALSE(body);
  EXPECT_TRUE(errors::Is(body.error(), ErrCanceled())) << body.error().Text();

  // A stop source cannot be reset, so this call starts with the stop already requested and must
  // fail at once as canceled.
  auto again = client.Get("/hang", {.stop = stop.get_token()});
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrCanceled()));
}

TEST_F(ClientTest, WaitingForAFreeConnectionMeetsTheDeadline) {
  UnixServer server(sock, [](const std::string& target) {
    if (target == "/hang") return Reply{"", true};
    return Reply{Answer(200, "OK", "{}")};
  });
  Options o;
  // With a single connection, the hanging request below occupies the only slot until it is
  // stopped.
  o.maxConnections = 1;
  o.timeout = 2s;
  Client client = Make(o);
  std::stop_source stop;
  auto holder = std::async(std::launch::async, [&] { return client.Get("/hang", {.stop = stop.get_token()}); });
  while (server.Targets().empty()) std::this_thread::sleep_for(5ms);
  // The 100 ms deadline runs out while waiting for the slot, well before the holder's own 2 s
  // time-out could free it.
  auto waiting = client.Get("/quick", {.deadline = std::chrono::steady_clock::now() + 100ms});
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(errors::Is(waiting.error(), ErrDeadline())) << waiting.error().Text();
  stop.request_stop();
  // Waits for the cancelled request to return, so the next one does not race with the release of
  // the slot.
  EXPECT_FALSE(holder.get());
  // The slot of the cancelled request is free again.
  auto after = client.Get("/quick");
  EXPECT_TRUE(after) << after.error().Text();
}

TEST_F(ClientTest, SurvivesTheServiceRestartingBetweenRequests) {
  auto handler = [](const std::string&) { return Reply{Answer(200, "OK", "[]")}; };
  // Declared outside the block so that it outlives the first server and enters the second half
  // with a connection whose other end is gone.
  Client client = Make();
  {
    UnixServer first(sock, handler);
    ASSERT_TRUE(client.Get("/v4.0.0/libpod/pods/json"));
  }
  // The first server left its socket file behind; this constructor unlinks it and binds a new one
  // at the same path.
  UnixServer second(sock, handler);
  auto body = client.Get("/v4.0.0/libpod/pods/json");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "[]");
  EXPECT_EQ(second.Accepted(), 1);
}

TEST_F(ClientTest, AConnectionClosedAfterAnAnswerIsNotReused) {
  int served = 0;
  UnixServer server(sock, [&](const std::string&) {
    ++served;
    // Alternately an announced close and a silent one (an idle time-out).
    if (served % 2) return Reply{Answer(200, "OK", "1", "Connection: close\r\n"), false, true};
    // Requests 1 and 3 get the announced close, 2 and 4 the silent one. After a silent close the
    // client has no header to go by and must find out from the connection itself.
    return Reply{Answer(200, "OK", "2"), false, true};
  });
  Client client = Make();
  for (int i = 0; i < 4; ++i) {
    auto body = client.Get("/x");
    ASSERT_TRUE(body) << i << ": " << body.error().Text();
  }
  // Exactly one handler call per Get: no request reached the service twice while the client
  // replaced a closed connection.
  EXPECT_EQ(served, 4);
}

TEST_F(ClientTest, UnreachableSocketsFailNamingTheSocket) {
  // Refused: the socket file is there but nobody listens.
  UnixServer gone(dir + "/refused.sock", [](const std::string&) { return Reply{}; });
  // Stop closes the listener but leaves the file in place, which makes connect fail with
  // "connection refused" instead of "no such file or directory".
  gone.Stop();
  struct Case {
    std::string path;
    std::string why;
  };
  const std::vector<Case> cases = {
      {dir + "/missing.sock", "no such file or directory"},
      {dir + "/refused.sock", "connection refused"},
      {dir, "connection refused"},  // not a socket at all
  };
  for (const auto& c : cases) {
    Client client(c.path, {});
    auto body = client.Get("/v4.0.0/libpod/info");
    ASSERT_FALSE(body) << c.path;
    EXPECT_EQ(body.error().Text(), "cannot connect to the REST service at " + c.path + ": " + c.why);
  }
}

// Runs the probe as user nobody; its output and exit status.
std::pair<std::string, int> ProbeAsNobody(const std::string& socket) {
  int out[2];
  if (pipe(out) != 0) return {"pipe failed", -1};
  pid_t pid = fork();
  if (pid == 0) {
    // The probe prints both bodies and errors to stdout, so redirecting that one descriptor
    // captures either.
    dup2(out[1], 1);
    // The group has to change first: once the user id is dropped, the process may no longer change
    // its group. Statuses 3 and 4 differ from the probe's own 0, 1 and 2, so a failed setup is not
    // mistaken for its result.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    execl(RESTCLIENT_PROBE, RESTCLIENT_PROBE, socket.c_str(), "/v4.0.0/libpod/info", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the exit handlers or flushing the
    // stdio buffers copied from the test process.
    _exit(4);
  }
  // The parent must close its copy of the write end, or the read loop below would never see end of
  // file.
  close(out[1]);
  std::string text;
  char buf[512];
  // Reads to end of file before waitpid, so the child cannot block on a full pipe while the parent
  // waits for it to exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(ClientTest, ASocketNotPermittedFailsNamingTheSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  UnixServer server(sock, [](const std::string&) { return Reply{Answer(200, "OK", "{}")}; });
  // Lets other users pass through the directory, so that the mode of the socket file alone decides
  // whether the probe gets in.
  chmod(dir.c_str(), 0755);
  chmod(sock.c_str(), 0600);  // root's alone, as /run/podman/podman.sock
  auto [text, status] = ProbeAsNobody(sock);
  EXPECT_EQ(status, 1) << text;
  EXPECT_EQ(text, "cannot connect to the REST service at " + sock + ": permission denied");
  // Connecting needs write permission on the socket file. Granting it and probing again shows that
  // the earlier failure came from the mode and not from the probe's setup.
  chmod(sock.c_str(), 0666);
  auto [body, ok] = ProbeAsNobody(sock);
  EXPECT_EQ(ok, 0) << body;
  EXPECT_EQ(body, "{}");
}

// A socket reached through a link a user swapped in is served by someone
// else: whoever serves it is checked at every connect, not its path.
TEST_F(ClientTest, AServiceRunByAnotherUserThanTheExpectedOneIsRefused) {
  UnixServer server(sock, [](const std::string&) { return Reply{Answer(200, "OK", "{}")}; });
  // The offset only has to give a uid other than the one this process, and so the server, runs as.
  const uid_t me = geteuid(), other = me + 4242;
  auto own = Make(Options{.peerUid = me}).Get("/v4.0.0/libpod/info");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(*own, "{}");

  const std::string refused = "cannot connect to the REST service at " + sock + ": served by uid " +
                              std::to_string(me) + ", not by uid " + std::to_string(other);
  Client wrong = Make(Options{.peerUid = other});
  auto got = wrong.Get("/v4.0.0/libpod/info");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), refused);
  bool answered = false;
  // Get and Stream must both refuse with the same text, and for a stream the refusal has to come
  // before the callback that reports an accepted answer.
  auto streamed = wrong.Stream("/v4.0.0/libpod/events", {}, [&] { answered = true; }, [](std::string_view) { return true; });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().Text(), refused);
  EXPECT_FALSE(answered);
}

TEST_F(ClientTest, AnswersThatAreNotHTTPFailCleanly) {
  UnixServer server(sock, [](const std::string& target) {
    if (target == "/garbage") return Reply{"SSH-2.0-OpenSSH_9.2\r\n\r\n", false, true};
    // Sends 4 of the 100 announced bytes and closes; a short body must be an error and not a
    // shorter result.
    if (target == "/cut") return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1,2", false, true};
    return Reply{"", false, true};  // closed without a word
  });
  Client client = Make();
  for (std::string target : {"/garbage", "/cut", "/nothing"}) {
    auto body = client.Get(target);
    ASSERT_FALSE(body) << target;
    EXPECT_THAT(body.error().Text(), HasSubstr("GET " + target + ": reading the answer of the REST service at " + sock));
  }
}

}  // namespace
}  // namespace corvath::restclient

namespace corvath::restclient {
namespace {

// What one Stream call saw.
struct Streamed {
  errors::Result<> result;
  bool answered = false;
  std::string body;
};

// Runs one Stream call and gathers what its callbacks saw. With stopAfter 0 it takes the body to
// its end.
Streamed StreamFrom(Client& client, const std::stop_token& stop = {}, size_t stopAfter = 0) {
  Streamed s;
  s.result = client.Stream(
      "/v4.0.0/libpod/events?stream=true", stop, [&] { s.answered = true; },
      [&](std::string_view piece) {
        s.body += piece;
        // Returning false ends the stream. The piece is appended first, so the one that reaches
        // the limit is still part of body.
        return stopAfter == 0 || s.body.size() < stopAfter;
      });
  return s;
}

TEST_F(ClientTest, StreamHandsOnTheBodyUntilItEndsOrTheCallerHasEnough) {
  const std::string events = "{\"Type\":\"container\"}\n{\"Type\":\"image\"}\n";
  struct Case {
    std::string name;
    std::string reply;
    size_t stopAfter;
    std::string body;   // handed on
    std::string error;  // empty: success
  } cases[] = {
      {"chunked", testsupport::ChunkedAnswer(events, 7), 0, events, ""},
      {"sized", testsupport::Answer(200, "OK", events), 0, events, ""},
      {"enough", testsupport::ChunkedAnswer(events + events, 5), 10, events.substr(0, 10), ""},
      {"refused", testsupport::Answer(500, "Internal Server Error", R"({"message":"no events for you"})"), 0, "",
       "GET /v4.0.0/libpod/events?stream=true: 500 Internal Server Error: no events for you"},
      {"cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 0, "ab", "reading the answer"},
  };
  // In "enough", the first 5-byte chunk leaves the body below 10 and asks for more, and the second
  // reaches 10 and ends the stream, which counts as success. In "cut", 2 of 5 announced bytes
  // arrive: they are handed on before the error is reported.
  for (const auto& c : cases) {
    UnixServer server(sock, [&](const std::string&) { return Reply{.bytes = c.reply, .close = true}; });
    Client client = Make();
    auto s = StreamFrom(client, {}, c.stopAfter);
    EXPECT_EQ(s.body, c.body) << c.name;
    // True for "cut" as well, since its 200 header came in whole; only the 500 answer never counts
    // as accepted.
    EXPECT_EQ(s.answered, c.name != "refused") << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(s.result) << c.name << ": " << s.result.error().Text();
    } else {
      ASSERT_FALSE(s.result) << c.name;
      EXPECT_THAT(s.result.error().Text(), HasSubstr(c.error)) << c.name;
    }
  }
}

TEST_F(ClientTest, StreamThatGoesQuietEndsAtTheStopAndNotAtTheTimeOut) {
  UnixServer server(sock, [](const std::string&) {
    return Reply{.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab\n\r\n", .hang = true};
  });
  // The stop comes at 300 ms, six times the time-out, so a time-out applied to the quiet body
  // would end the stream first and with the wrong error.
  Client client = Make({.timeout = 50ms});
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto s = StreamFrom(client, stop.get_token());
  EXPECT_EQ(s.body, "ab\n");
  ASSERT_FALSE(s.result);
  EXPECT_TRUE(errors::Is(s.result.error(), ErrCanceled())) << s.result.error().Text();
}

TEST_F(ClientTest, StreamWhoseHeaderNeverComesEndsAtTheTimeOut) {
  UnixServer server(sock, [](const std::string&) { return Reply{.bytes = {}, .hang = true}; });
  // The same 50 ms does apply until the header has arrived, so a service that accepts and says
  // nothing cannot hold a stream open.
  Client client = Make({.timeout = 50ms});
  auto s = StreamFrom(client);
  ASSERT_FALSE(s.result);
  EXPECT_TRUE(errors::Is(s.result.error(), ErrDeadline())) << s.result.error().Text();
  EXPECT_FALSE(s.answered);
}

}  // namespace
}  // namespace corvath::restclient
