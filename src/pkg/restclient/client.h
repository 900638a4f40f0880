#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "pkg/budget/budget.h"
#include "pkg/errors/errors.h"

// A small HTTP/1.1 client for a REST service on a unix socket: GET requests only, a few keep-alive connections shared
// by every thread, a deadline and a size cap per answer.
namespace corvath::restclient {

// Sentinels recognised with errors::Is anywhere in a returned error's chain.
const errors::Error& ErrNotFound();  // the service answered 404
const errors::Error& ErrDeadline();  // no whole answer before the deadline
const errors::Error& ErrCanceled();  // the caller's stop token was triggered
const errors::Error& ErrTooLarge();  // the answer is beyond the size cap

struct Options {
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // per request
  size_t maxAnswer = size_t{64} << 20;                           // body bytes
  size_t maxConnections = 4;  // open at once; further requests wait for one
  // How error texts name the service, after "cannot connect to".
  std::string service = "the REST service";
  // Set: the answers being read also draw on this budget, by the memory they
  // reserve, shared with every other reader of such answers; an answer that would pass it fails with
  // ErrTooLarge naming the budget's limit, and what it drew is given back
  // however the request ends. The budget must outlive the client.
  budget::MemoryBudget* budget = nullptr;
  // Set: every connection is checked to be served by this user, so a path
  // that now leads to someone else's socket (a link swapped in) is refused.
  std::optional<uid_t> peerUid = std::nullopt;
};

// Limits of one request beside the client's own time-out: the earlier of
// the two deadlines counts, and a stop request ends the request at once.
struct RequestLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
  std::stop_token stop = {};
};

// The socket path of "unix:///path" or "/path"; anything else is an error
// saying why.
errors::Result<std::string> SocketPath(std::string_view address);

class Client {
 public:
  Client(std::string socketPath, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GETs target (an origin-form path, "/v1/info") and gives back the body of a 2xx
  // answer. Another status is an error carrying the service's own message.
  // A kept-alive connection the service closed in the meantime (it was
  // restarted) is retried once on a new one: GET is idempotent.
  [[nodiscard]] errors::Result<std::string> Get(std::string_view target, const RequestLimits& limits = {});

  // GETs target for an answer that goes on (an event stream): once a 2xx
  // header has come, onAnswer is called, then every piece of the body goes to
  // onData as it arrives, until the body ends (success), onData gives back
  // false or the stop is requested (ErrCanceled). It has a connection of its
  // own; the client's time-out bounds only the wait for the header. Another
  // status is an error carrying the service's own message.
  [[nodiscard]] errors::Result<> Stream(std::string_view target, const std::stop_token& stop,
                                        const std::function<void()>& onAnswer,
                                        const std::function<bool(std::string_view piece)>& onData);

  const std::string& SocketPathName() const { return socketPath_; }

 private:
  struct Pool;
  std::string socketPath_;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace corvath::restclient
