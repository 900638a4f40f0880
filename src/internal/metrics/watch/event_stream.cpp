/*
 * Follows an engine's event stream and lists its containers, through either a command-line tool or
 * a REST client. Follow blocks while the stream runs and hands raw lines to a callback; ParseEvent
 * turns one such line into an EngineEvent and accepts the JSON of both sources, so it need not be
 * told which feed a line came from. StreamLines cuts REST pieces into lines and also serves the
 * statistics feed. The limit maxLine bounds a streamed line and, for the tool, the whole output of
 * the container listing.
 */
#include "internal/metrics/watch/event_stream.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/metrics/collectors/core/work.h"
#include "internal/metrics/rest/paths.h"
#include "pkg/exec/exec.h"

namespace corvath::metrics {
namespace {

namespace dom = simdjson::dom;

// A missing key and a value that is not a string both come back as an empty string, which the
// readers below take as not given.
std::string TextAt(dom::object obj, std::string_view key) {
  auto v = core::JSONField(obj, key);
  auto text = v ? core::JSONString(*v) : std::nullopt;
  return text ? std::string(*text) : std::string();
}

// The tool prints {"ID","Name","Status","Type","Time","PodID"}; the REST
// service {"Type","Action","Actor":{"ID","Attributes":{"name","podId"}},"timeNano"}.
void ReadRestShape(dom::object obj, EngineEvent& e) {
  // Only fields still empty are filled, so a value found under the tool's top-level keys wins over
  // the REST one.
  if (e.status.empty()) e.status = TextAt(obj, "Action");
  auto actor = core::JSONField(obj, "Actor");
  if (!actor || !actor->is_object()) return;
  dom::object a = core::JSONObject(*actor);
  if (e.id.empty()) e.id = TextAt(a, "ID");
  auto attributes = core::JSONField(a, "Attributes");
  if (!attributes || !attributes->is_object()) return;
  dom::object attrs = core::JSONObject(*attributes);
  if (e.name.empty()) e.name = TextAt(attrs, "name");
  if (e.podID.empty()) e.podID = TextAt(attrs, "podId");
}

std::optional<absl::Time> TimeOf(dom::object obj) {
  // A Time text decides the result alone: if it does not parse, timeNano is not tried.
  if (auto text = TextAt(obj, "Time"); !text.empty()) return core::ParseRFC3339(text);
  if (auto nanos = core::JSONField(obj, "timeNano")) {
    int64_t n = 0;
    // get_int64 refuses a fraction or a number outside the 64-bit range, and the event then has no
    // time.
    if (nanos->get_int64().get(n) == simdjson::SUCCESS) return absl::FromUnixNanos(n);
  }
  return std::nullopt;
}

class ToolEventFeed final : public EventFeed {
 public:
  ToolEventFeed(std::string program, std::size_t maxLine) : program_(std::move(program)), maxLine_(maxLine) {}

  errors::Result<> Follow(const std::string& since, const std::stop_token& stop, const std::function<void()>& onUp,
                          const std::function<void(std::string_view)>& onLine) override {
    bool up = false;
    auto flowing = [&] {
      // exchange returns the old value, so onUp runs on the first line or the first idle tick,
      // whichever comes first, and not again in this call.
      if (!std::exchange(up, true)) onUp();
    };
    auto ran = exec::RunLines(program_, {"events", "--format", "json", "--since", since},
                              exec::LineOptions{.maxLine = maxLine_,
                                                .stop = stop,
                                                .idleTick = std::chrono::seconds(1),
                                                .onIdle = flowing},
                              [&](std::string_view line) {
                                flowing();
                                onLine(line);
                              });
    if (!ran) return errors::Fail(errors::Wrap(ran.error(), "podman events"));
    if (*ran != 0) return errors::Fail(fmt::format("podman events: exit status {}", *ran));
    return {};
  }

  errors::Result<std::vector<ListedContainer>> ContainerIDs(const core::ScrapeContext& ctx) override {
    auto ran = exec::Run(program_, {"ps", "-a", "--no-trunc", "--format", "{{.ID}} {{.Names}}"},
                         exec::Options{.timeout = core::kEngineTimeout, .deadline = ctx.deadline,
                                       .maxOutput = maxLine_, .stop = ctx.stop});
    if (!ran) return errors::Fail(errors::Wrap(ran.error(), "podman ps"));
    if (auto ok = ran->Status(); !ok) return errors::Fail(errors::Wrap(ok.error(), "podman ps"));
    std::vector<ListedContainer> listed;
    for (std::string_view rest = ran->text; !rest.empty();) {
      // min turns npos into the size, so a last line without a newline is read too. Given "ab12
      // web", a newline and "cd34", the first pass has nl 8 and space 4 and stores ab12 and web;
      // the second has nl 4 and space 4 and stores cd34 with an empty name.
      const auto nl = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, nl);
      const auto space = std::min(line.find(' '), line.size());
      // A blank line, or one that starts with a space, has no ID and is skipped.
      if (space > 0) {
        listed.push_back({.id = std::string(line.substr(0, space)),
                          .name = std::string(line.substr(std::min(space + 1, line.size())))});
      }
      rest.remove_prefix(std::min(nl + 1, rest.size()));
    }
    return listed;
  }

 private:
  std::string program_;
  std::size_t maxLine_;
};

class RestEventFeed final : public EventFeed {
 public:
  RestEventFeed(std::shared_ptr<restclient::Client> client, std::size_t maxLine)
      : client_(std::move(client)), maxLine_(maxLine) {}

  errors::Result<> Follow(const std::string& since, const std::stop_token& stop, const std::function<void()>& onUp,
                          const std::function<void(std::string_view)>& onLine) override {
    const std::string target = EventsTarget(since);
    return StreamLines(*client_, target, maxLine_, "event", stop, onUp, onLine);
  }

  errors::Result<std::vector<ListedContainer>> ContainerIDs(const core::ScrapeContext& ctx) override {
    auto body = client_->Get(ContainersTarget(), {.deadline = ctx.deadline, .stop = ctx.stop});
    if (!body) return errors::Fail(body.error());
    // The DOM elements below point into the parser's memory, so it must live as long as they are
    // read; the listed strings are copies.
    core::JSONParser parser;
    dom::array all;
    if (core::ParseJSON(parser, *body).get_array().get(all) != simdjson::SUCCESS) {
      return errors::Fail("the container listing is not a JSON array");
    }
    std::vector<ListedContainer> listed;
    for (dom::element c : all) {
      if (!c.is_object()) continue;
      dom::object obj = core::JSONObject(c);
      ListedContainer one{.id = TextAt(obj, "Id"), .name = {}};
      dom::array names;
      if (auto field = core::JSONField(obj, "Names"); field && field->get_array().get(names) == simdjson::SUCCESS) {
        for (dom::element n : names) {
          // Only the first name counts; if it is not a string, the name stays empty.
          if (auto text = core::JSONString(n)) one.name = std::string(*text);
          break;
        }
      }
      if (!one.id.empty()) listed.push_back(std::move(one));
    }
    return listed;
  }

 private:
  std::shared_ptr<restclient::Client> client_;
  std::size_t maxLine_;
};

}  // namespace

// Fails rather than returning an empty list, which WatchState::MarkDiffering would read as every
// kept container being gone.
errors::Result<std::vector<ListedContainer>> EventFeed::ContainerIDs(const core::ScrapeContext&) {
  return errors::Fail("no container ID listing");
}

errors::Result<> StreamLines(restclient::Client& client, std::string_view target, std::size_t maxLine,
                             std::string_view what, const std::stop_token& stop, const std::function<void()>& onUp,
                             const std::function<void(std::string_view line)>& onLine) {
  // Holds the start of a line whose newline has not arrived, as pieces can break anywhere: "ab",
  // newline, "cd" and then "ef", newline give the lines ab and cdef.
  std::string pending;
  bool tooLong = false;
  auto streamed = client.Stream(target, stop, onUp, [&](std::string_view piece) {
    for (std::size_t nl; (nl = piece.find('\n')) != std::string_view::npos; piece.remove_prefix(nl + 1)) {
      // With maxLine 10 and 7 bytes pending, a newline at offset 3 still fits and one at offset 4
      // does not. The assignment yields true, so the lambda returns false to end the stream.
      if (pending.size() + nl > maxLine) return !(tooLong = true);
      pending.append(piece.substr(0, nl));
      // The view points into pending, which is cleared next, so a receiver that keeps the text
      // must copy it.
      if (!pending.empty()) onLine(pending);
      pending.clear();
    }
    pending.append(piece);
    // The unfinished tail is measured as well, so a line that never ends is cut off instead of
    // growing without bound.
    return !(tooLong = pending.size() > maxLine);
  });
  if (!streamed) return streamed;
  if (tooLong) return errors::Fail(fmt::format("{} line longer than the limit of {} bytes", what, maxLine));
  return {};
}

errors::Result<EngineEvent> ParseEvent(core::JSONParser& parser, std::string_view line) {
  dom::element doc;
  if (auto err = core::ParseJSON(parser, line).get(doc); err != simdjson::SUCCESS) {
    return errors::Fail(fmt::format("unreadable event: {}", simdjson::error_message(err)));
  }
  if (!doc.is_object()) return errors::Fail("unreadable event: not a JSON object");
  dom::object obj = core::JSONObject(doc);
  EngineEvent e{.type = TextAt(obj, "Type"),
                .status = TextAt(obj, "Status"),
                .id = TextAt(obj, "ID"),
                .name = TextAt(obj, "Name"),
                .podID = TextAt(obj, "PodID"),
                .time = TimeOf(obj)};
  ReadRestShape(obj, e);
  // An event without ID, name or time still passes; WatchState::Apply answers a container event
  // that lacks a whole ID with Distrust.
  if (e.type.empty() || e.status.empty()) return errors::Fail("unreadable event: no type or status");
  return e;
}

std::string SinceText(absl::Time t) {
  // Noon exactly becomes 11:59:59.999, written with the UTC offset +00:00.
  return absl::FormatTime(absl::RFC3339_full, t - absl::Milliseconds(1), absl::UTCTimeZone());
}

std::unique_ptr<EventFeed> NewToolEventFeed(std::string program, std::size_t maxLine) {
  return std::make_unique<ToolEventFeed>(std::move(program), maxLine);
}

std::unique_ptr<EventFeed> NewRestEventFeed(std::shared_ptr<restclient::Client> client, std::size_t maxLine) {
  return std::make_unique<RestEventFeed>(std::move(client), maxLine);
}

}  // namespace corvath::metrics
