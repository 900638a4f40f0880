// Engine events as the tool and the REST service write them, and the two
// ways of following them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/metrics/watch/event_stream.h"
#include "pkg/restclient/unix_server.h"
#include "support/captured_rest.h"
#include "support/process.h"
#include "model_engine.h"

namespace corvath::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Captured from Podman 4.3.
constexpr char kToolLine[] =
    R"({"ID":"b6033bef518ee5bb80ac91417b433c8cae7ee5446690ba5e9551d4bb5bf39713","Image":"localhost/corvath-busybox:latest","Name":"a2","Status":"rename","Time":"2026-12-30T22:55:24.343127953Z","Type":"container","Attributes":{}})";
// The tool names the pod in a top-level PodID key. The line above has no such key, so there the
// pod reads as an empty string.
constexpr char kToolPodLine[] =
    R"({"ID":"60b99610db3b6aa14b62f14c66fdbcea395ebac6352e73949c26bed589d46f36","Image":"localhost/podman-pause:4.3.1-0","Name":"71e6fb1d5900-infra","Status":"create","Time":"2026-12-30T22:55:24.990234628Z","Type":"container","PodID":"71e6fb1d5900f4cffe4016d3ca7f83edbcb3cb82fb5f1ae37a97f042344bbd78","Attributes":{}})";
// Here the name and the pod sit under Actor.Attributes, the pod as podId, and there is no
// top-level Name. The time comes twice, and only timeNano keeps the fraction of the second.
constexpr char kRestLine[] =
    R"({"status":"remove","id":"60b99610db3b6aa14b62f14c66fdbcea395ebac6352e73949c26bed589d46f36","from":"localhost/podman-pause:4.3.1-0","Type":"container","Action":"remove","Actor":{"ID":"60b99610db3b6aa14b62f14c66fdbcea395ebac6352e73949c26bed589d46f36","Attributes":{"containerExitCode":"0","image":"localhost/podman-pause:4.3.1-0","name":"71e6fb1d5900-infra","podId":"71e6fb1d5900f4cffe4016d3ca7f83edbcb3cb82fb5f1ae37a97f042344bbd78"}},"scope":"local","time":1798671325,"timeNano":1798671325036614441})";
// This volume event has no top-level id and an empty Actor.ID, so the name is all that identifies
// the volume.
constexpr char kRestVolumeLine[] =
    R"({"status":"create","Type":"volume","Action":"create","Actor":{"ID":"","Attributes":{"containerExitCode":"0","image":"","name":"v9","podId":""}},"scope":"local","time":1798671514,"timeNano":1798671514514792537})";

// The tool's and the service's lines must end up in the same event fields, whichever keys they
// came from.
TEST(ParseEventTest, ReadsBothShapes) {
  struct Case {
    const char* line;
    EngineEvent want;
    // Whole nanoseconds since the Unix epoch: 22:55:24.343127953Z on that day is second 1798671324
    // plus 343127953, so a time cut to microseconds would fail the comparison.
    int64_t nanos;
  } cases[] = {
      {kToolLine, {"container", "rename", "b6033bef518ee5bb80ac91417b433c8cae7ee5446690ba5e9551d4bb5bf39713", "a2", ""},
       1798671324343127953},
      {kToolPodLine,
       {"container", "create", "60b99610db3b6aa14b62f14c66fdbcea395ebac6352e73949c26bed589d46f36",
        "71e6fb1d5900-infra", "71e6fb1d5900f4cffe4016d3ca7f83edbcb3cb82fb5f1ae37a97f042344bbd78"},
       1798671324990234628},
      {kRestLine,
       {"container", "remove", "60b99610db3b6aa14b62f14c66fdbcea395ebac6352e73949c26bed589d46f36",
        "71e6fb1d5900-infra", "71e6fb1d5900f4cffe4016d3ca7f83edbcb3cb82fb5f1ae37a97f042344bbd78"},
       1798671325036614441},
      {kRestVolumeLine, {"volume", "create", "", "v9", ""}, 1798671514514792537},
  };
  // One parser reads all the lines in turn, as a feed's reader would, so nothing of one line may
  // show in the next. The volume event, for one, must have an empty pod although the line before
  // it had one.
  core::JSONParser parser;
  for (const auto& c : cases) {
    auto e = ParseEvent(parser, c.line);
    // This has to be an ASSERT, because the lines below dereference the event.
    ASSERT_TRUE(e) << c.line << ": " << e.error().Text();
    // The time is left out of want and compared on its own below.
    EXPECT_EQ(std::tie(e->type, e->status, e->id, e->name, e->podID),
              std::tie(c.want.type, c.want.status, c.want.id, c.want.name, c.want.podID));
    ASSERT_TRUE(e->time.has_value()) << c.line;
    EXPECT_EQ(absl::ToUnixNanos(*e->time), c.nanos) << c.line;
  }
  // An event needs both its type and its status: an object with just one of them fails, as do
  // empty text, an array and a line cut off in the middle of a key.
  for (const char* garbage : {"", "[]", "{\"Type\":\"container\"}", "{\"Status\":\"start\"}", "{\"Ty"}) {
    EXPECT_FALSE(ParseEvent(parser, garbage)) << garbage;
  }
}

// What one call of Follow did: how it ended, how often it reported the stream as up, and the lines
// in the order they came.
struct Followed {
  errors::Result<> result;
  int ups = 0;
  std::vector<std::string> lines;
};

// Blocks until the feed ends by itself, since a default stop token can't be stopped. The starting
// time is fixed so that tests can spell out the command line or the request made from it. Each
// line is copied, because a string_view doesn't own its text.
Followed Follow(EventFeed& feed, const std::stop_token& stop = {}) {
  Followed f;
  f.result = feed.Follow("2026-12-30T22:55:24Z", stop, [&] { ++f.ups; },
                         [&](std::string_view line) { f.lines.emplace_back(line); });
  return f;
}

// FakeTool prints its own arguments first, so the first line handed on shows the exact command
// that was run.
TEST(ToolEventFeedTest, RunsTheEventsCommandAndHandsOnItsLines) {
  const std::string dir = testsupport::MakeTempDir();
  auto feed = NewToolEventFeed(watchtest::FakeTool(dir, "echo one; echo two"), 1024);
  auto f = Follow(*feed);
  EXPECT_TRUE(f.result) << f.result.error().Text();
  EXPECT_EQ(f.ups, 1);
  EXPECT_THAT(f.lines, ElementsAre("args events --format json --since 2026-12-30T22:55:24Z", "one", "two"));

  // The new script replaces the one at the same path, which is fine as the first feed has already
  // finished. A tool that exits with a failure makes Follow fail, with the exit status in the
  // text.
  auto failing = NewToolEventFeed(watchtest::FakeTool(dir, "exit 125"), 1024);
  auto r = Follow(*failing);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().Text(), "podman events: exit status 125");

  // With its newlines removed, this output is one line without an end. Follow has to give up at
  // the limit; waiting for the newline would keep the test from returning.
  auto endless = NewToolEventFeed(watchtest::FakeTool(dir, "yes 0123456789abcdef | tr -d '\\n'"), 1024);
  auto capped = Follow(*endless);
  ASSERT_FALSE(capped.result);
  EXPECT_THAT(capped.result.error().Text(), HasSubstr("longer than the limit of 1024 bytes"));
}

// Both lines are far longer than a 37-byte chunk, so each has to be put together from several
// chunks.
TEST(RestEventFeedTest, SplitsTheStreamIntoLinesWhateverItsChunks) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string sock = dir + "/api.sock";
  const std::string body = std::string(kRestLine) + "\n" + kRestVolumeLine + "\n";
  // Declared before the server, so it outlives the callback that writes to it.
  std::string target;
  testsupport::UnixServer server(sock, [&](const std::string& t) {
    target = t;
    return testsupport::Reply{.bytes = testsupport::ChunkedAnswer(body, 37), .close = true};
  });
  auto client = std::make_shared<restclient::Client>(sock, restclient::Options{});
  auto f = Follow(*NewRestEventFeed(client, 4096));
  EXPECT_TRUE(f.result) << f.result.error().Text();
  EXPECT_EQ(f.ups, 1);
  EXPECT_THAT(f.lines, ElementsAre(kRestLine, kRestVolumeLine));
  // The colons of the time are percent-encoded in the query, so 22:55:24 becomes 22%3A55%3A24.
  EXPECT_EQ(target, "/v4.0.0/libpod/events?stream=true&since=2026-12-30T22%3A55%3A24Z");

  // The first line is already longer than 100 bytes, so the feed fails before it hands on
  // anything, not even a shortened line.
  auto capped = Follow(*NewRestEventFeed(client, 100));
  ASSERT_FALSE(capped.result);
  EXPECT_EQ(capped.result.error().Text(), "event line longer than the limit of 100 bytes");
  EXPECT_TRUE(capped.lines.empty());
}

// Turns either outcome into plain strings, "id name" for each container or a single "failed: ..."
// entry, so that one matcher can check lists and failures alike.
std::vector<std::string> Listed(const errors::Result<std::vector<ListedContainer>>& r) {
  std::vector<std::string> out;
  if (!r) return {"failed: " + r.error().Text()};
  for (const auto& c : r.value()) out.push_back(c.id + " " + c.name);
  return out;
}

// Each feed has its own way of listing containers, but both must give whole IDs paired with names.
TEST(EventFeedTest, BothFeedsListTheContainersByIDAndName) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string web = "f18349b23e642c9b156625ea99967cc2dcc77bc2f63729add1e4261d60338d95";
  // The bare echo puts an empty line between the two containers, which must not turn into an entry
  // of its own.
  auto tool = NewToolEventFeed(
      watchtest::FakeTool(dir, "echo '" + web + " web'; echo; echo 'c09a5589d3921f9f487bd43323b9c6dec70015266687ada8985ecae6e6efd6c9 sleeper'"),
      4096);
  // The line with the arguments is read as a container like the others. Listed joins its parts
  // with a space again, which gives back the whole command line.
  EXPECT_THAT(Listed(tool->ContainerIDs({})),
              ElementsAre("args ps -a --no-trunc --format {{.ID}} {{.Names}}", web + " web",
                          "c09a5589d3921f9f487bd43323b9c6dec70015266687ada8985ecae6e6efd6c9 sleeper"));
  // The script prints its arguments before it exits with 125, yet the result is the failure and
  // not the one line that was read.
  EXPECT_THAT(Listed(NewToolEventFeed(watchtest::FakeTool(dir, "exit 125"), 4096)->ContainerIDs({})),
              ElementsAre(HasSubstr("exit status 125")));

  const std::string sock = dir + "/api.sock";
  testsupport::UnixServer server(sock, testsupport::CapturedRestAnswer);
  auto rest = NewRestEventFeed(std::make_shared<restclient::Client>(sock, restclient::Options{}), 4096);
  // The order is that of the service's answer. The infra container of the pod is listed like the
  // others.
  EXPECT_THAT(Listed(rest->ContainerIDs({})),
              ElementsAre(web + " web", HasSubstr(" sleeper"), HasSubstr(" fresh"), HasSubstr(" failed"),
                          HasSubstr(" ab637071b650-infra"), HasSubstr(" podded")));
}

}  // namespace
}  // namespace corvath::metrics
