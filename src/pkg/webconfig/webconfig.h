#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

// The web configuration file that Prometheus exporters share: TLS for the
// listener, basic-auth users and extra response headers.
namespace corvath::webconfig {

enum class ClientAuth {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

enum class TlsVersion { TLS12, TLS13 };

struct TlsServerConfig {
  // Paths as given, made absolute against the file's folder.
  std::string certFile;
  std::string keyFile;
  ClientAuth clientAuth = ClientAuth::NoClientCert;
  std::string clientCaFile;  // empty: none
  TlsVersion minVersion = TlsVersion::TLS12;
  std::optional<TlsVersion> maxVersion;
  // OpenSSL names of the TLS 1.2 suites allowed, in order; empty: OpenSSL's
  // defaults. TLS 1.3 suites are not configurable, as with Go servers.
  std::vector<std::string> cipherSuites;
  bool preferServerCipherSuites = true;
  // OpenSSL group names ("P-256", "X25519"); empty: OpenSSL's defaults.
  std::vector<std::string> curvePreferences;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;  // absent: plain HTTP
  // User name -> bcrypt hash; empty: no authentication.
  std::map<std::string, std::string> basicAuthUsers;
  // Extra headers for every response.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Decodes the file's text. Relative paths are taken against baseDir. Checks
// the structure and the values, not the files the paths name.
[[nodiscard]] errors::Result<WebConfig> Parse(std::string_view text, std::string_view baseDir);

// Reads and decodes the file at path, then proves that its certificate, key
// and client CA load (see NewTlsContextSource): everything that would stop
// the server from serving is reported here, with the reason.
[[nodiscard]] errors::Result<WebConfig> Load(const std::string& path);

}  // namespace corvath::webconfig
