// The web configuration file (web_config_file): TLS, basic-auth users and
// response headers, decoded from the file's text.
#include "fuzz.h"
#include "pkg/webconfig/basic_auth.h"
#include "pkg/webconfig/webconfig.h"

using namespace corvath;
using corvath::fuzz::Check;

namespace {

// Compares field by field. A member added to the configuration has to be added here too, or a
// difference in it goes unnoticed.
bool Same(const webconfig::WebConfig& a, const webconfig::WebConfig& b) {
  if (a.basicAuthUsers != b.basicAuthUsers || a.headers != b.headers || a.tls.has_value() != b.tls.has_value()) {
    return false;
  }
  // Both sides agree on having TLS by now, so testing one is enough before both are dereferenced.
  if (!a.tls) return true;
  const auto& x = *a.tls;
  const auto& y = *b.tls;
  return x.certFile == y.certFile && x.keyFile == y.keyFile && x.clientAuth == y.clientAuth &&
         x.clientCaFile == y.clientCaFile && x.minVersion == y.minVersion && x.maxVersion == y.maxVersion &&
         x.cipherSuites == y.cipherSuites && x.preferServerCipherSuites == y.preferServerCipherSuites &&
         x.curvePreferences == y.curvePreferences;
}

// An empty path passes because the client CA is optional; the check before its use rules out empty
// certificate and key paths.
bool Absolute(const std::string& path) { return path.empty() || path.front() == '/'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto once = webconfig::Parse(text, "/etc/corvath");
  auto twice = webconfig::Parse(text, "/etc/corvath");
  // Has to come before the results are read: past the refusal branch, twice is dereferenced on the
  // strength of once alone.
  Check(once.has_value() == twice.has_value(), "decoding is repeatable", text);
  if (!once) {
    Check(!once.error().Text().empty(), "a refusal says why", text);
    return 0;
  }
  Check(Same(*once, *twice), "decoding twice gives the same", text);
  // What start-up accepts must be what the server can use as it is.
  for (const auto& [user, hash] : once->basicAuthUsers) {
    Check(webconfig::IsBcryptHash(hash), "every accepted hash is a bcrypt hash", hash);
  }
  if (once->tls) {
    const auto& tls = *once->tls;
    Check(!tls.certFile.empty() && !tls.keyFile.empty(), "TLS has a certificate and a key", text);
    Check(Absolute(tls.certFile) && Absolute(tls.keyFile) && Absolute(tls.clientCaFile),
          "paths are made absolute", text);
    // Equal bounds are allowed and mean exactly one version.
    Check(!tls.maxVersion || *tls.maxVersion >= tls.minVersion, "the version range is not empty", text);
  }
  for (const auto& [name, value] : once->headers) {
    // CR and LF end a header line, so a value such as "a\r\nX: b" would add a second header to the
    // response.
    Check(value.find_first_of("\r\n") == std::string::npos, "no header value can split the response", value);
  }
  return 0;
}
