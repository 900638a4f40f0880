/*
 * Reads the engine's kinds for one scrape and sends what they yield to the sink, either one after
 * another or all at once on threads. The constructor makes a SharedRead only for the second way,
 * and its presence alone picks the path in Collect. In that path scrapes of the same kinds may
 * share one snapshot, and each of them sends it to its own sink.
 */
#include <algorithm>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/metrics/engine/engine.h"
#include "internal/metrics/engine/shared_read.h"

namespace corvath::metrics {
namespace {

errors::Error TimeOutError(const core::ScrapeContext& ctx) {
  // A scrape bounded by a deadline alone has no announced time-out, and the message then says 0s.
  const double seconds = ctx.scrapeTimeout ? std::chrono::duration<double>(*ctx.scrapeTimeout).count() : 0;
  return errors::Error::New(fmt::format(
      "engine work ended at the scrape time-out of {}s; answered with what was read by then", seconds));
}

// Whether the scrape ctx bounds asks for kind.
bool Asks(const core::ScrapeContext& ctx, std::string_view kind) {
  return !ctx.collect || std::ranges::find(*ctx.collect, kind) != ctx.collect->end();
}

}  // namespace

KindReader::KindReader(bool atOnce) : reads_(atOnce ? std::make_unique<SharedRead>() : nullptr) {}
KindReader::~KindReader() = default;

errors::Result<> KindReader::Collect(std::span<const Kind> kinds, const core::ScrapeContext& ctx,
                                     prometheus::SampleSink& sink) {
  return reads_ ? AtOnce(kinds, ctx, sink) : InTurn(kinds, ctx, sink);
}

errors::Result<> KindReader::InTurn(std::span<const Kind> kinds, const core::ScrapeContext& ctx,
                                    prometheus::SampleSink& sink) {
  // The announced time-out is the modes' that answer with what they have;
  // any other bound holds here too.
  const core::ScrapeContext bounds = ctx.scrapeTimeout ? core::ScrapeContext{.stop = ctx.stop} : ctx;
  for (const Kind& kind : kinds) {
    if (!Asks(ctx, kind.name)) continue;
    // The read returns a sender that is called straight away, so one kind's samples are out before
    // the next kind is read. The first failure ends the loop with the later kinds unread.
    if (auto r = kind.read(bounds)(sink); !r) return r;
  }
  return {};
}

errors::Result<> KindReader::AtOnce(std::span<const Kind> kinds, const core::ScrapeContext& ctx,
                                    prometheus::SampleSink& sink) {
  std::vector<Kind> chosen;
  if (ctx.collect) {
    std::ranges::copy_if(kinds, std::back_inserter(chosen), [&](const Kind& k) { return Asks(ctx, k.name); });
  }
  const std::span<const Kind> asked = ctx.collect ? std::span<const Kind>(chosen) : kinds;
  // Only a scrape of the same kinds can take another's reading.
  std::string names;
  // The key follows the order of kinds, not that of ctx.collect: with kinds image and pod, a
  // scrape asking for "pod, image" still gets the key "image,pod," and can share.
  for (const Kind& kind : asked) names += kind.name + ",";
  auto snapshot =
      reads_->Join(names, ctx, [asked](const core::ScrapeContext& shared) { return ReadConcurrently(asked, shared); });
  if (!snapshot) {
    if (ctx.stop.stop_requested()) return errors::Fail("scrape abandoned before the engine work ended");
    return errors::Fail(TimeOutError(ctx));
  }
  if (!snapshot->timedOut) {
    // The first-failure rule, as when the kinds are read in turn.
    for (const auto& send : snapshot->kinds) {
      if (auto r = send(sink); !r) return r;
    }
    return {};
  }
  // Cut short: whatever was read is still worth answering with.
  for (const auto& send : snapshot->kinds) (void)send(sink);
  return errors::Fail(TimeOutError(ctx));
}

std::unique_ptr<KindReader> NewInTurnReader() { return std::make_unique<KindReader>(false); }
std::unique_ptr<KindReader> NewAtOnceReader() { return std::make_unique<KindReader>(true); }

Snapshot ReadConcurrently(std::span<const Kind> kinds, const core::ScrapeContext& ctx) {
  Snapshot s;
  s.kinds.resize(kinds.size());
  if (!kinds.empty()) {
    std::vector<std::jthread> others;
    others.reserve(kinds.size() - 1);
    for (size_t i = 1; i < kinds.size(); ++i) {
      // Each thread writes only its own slot, and the vector already has its full size, so no lock
      // is needed. The calling thread takes kind 0: six kinds start five threads.
      others.emplace_back([&, i] { s.kinds[i] = kinds[i].read(ctx); });
    }
    s.kinds[0] = kinds[0].read(ctx);
  }
  // The jthreads have joined at the end of the block above, so every slot is filled before the
  // clock is compared with the deadline.
  s.timedOut = ctx.deadline && std::chrono::steady_clock::now() >= *ctx.deadline;
  return s;
}

}  // namespace corvath::metrics
