#pragma once

// Boost 1.74's asio misses this include under GCC 12.
#include <utility>

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/webconfig/webconfig.h"

namespace corvath::webconfig {

// A server-side TLS context built from cfg: certificate chain and key (which
// must match), client verification as client_auth_type asks, versions,
// TLS 1.2 suites, server preference and groups. Renegotiation and
// compression are off. The error names the file and OpenSSL's reason.
[[nodiscard]] errors::Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const TlsServerConfig& cfg);

// Hands out the current TLS context and rebuilds it when the certificate,
// key or client CA file changes, so certificates can be rotated without a
// restart. Thread-safe.
class TlsContextSource {
 public:
  // Told the outcome of every re-read: an error means the previous context
  // stays in use.
  using ReloadReport = std::function<void(const errors::Result<>&)>;

  // Fails as NewTlsContext does. Files are looked at again at most once per
  // checkInterval.
  [[nodiscard]] static errors::Result<std::unique_ptr<TlsContextSource>> New(
      TlsServerConfig cfg, ReloadReport report, std::chrono::milliseconds checkInterval = std::chrono::seconds(1));

  // The context for a new connection. A connection keeps the pointer for its
  // whole life; a rotation only affects later connections.
  std::shared_ptr<boost::asio::ssl::context> Current();

 private:
  // What identifies one version of a file: a rewrite in place or a rename
  // over it changes at least one of these.
  struct FileStamp {
    bool exists = false;
    unsigned long long device = 0, inode = 0;
    long long size = 0, mtimeNs = 0, ctimeNs = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };

  TlsContextSource(TlsServerConfig cfg, ReloadReport report, std::chrono::milliseconds checkInterval);
  std::vector<FileStamp> Stamps() const;

  const TlsServerConfig cfg_;
  const ReloadReport report_;
  const std::chrono::milliseconds checkInterval_;

  std::mutex mu_;
  std::chrono::steady_clock::time_point lastCheck_;
  std::vector<FileStamp> stamps_;  // of the files last tried, loaded or not
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace corvath::webconfig
