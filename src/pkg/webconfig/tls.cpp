/*
 * Turns a server TLS configuration into an OpenSSL context and replaces that context as its files
 * change. NewTlsContext applies protocol, certificate and client verification in turn and stops at
 * the first error, so a half-configured context is not handed out. TlsContextSource holds the
 * latest context that loaded; Current compares file stamps at intervals and swaps in a rebuilt
 * one. Its mutex guards the stamps, the check time and the current pointer.
 */
#include "pkg/webconfig/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include "pkg/files/files.h"

namespace corvath::webconfig {
namespace {

namespace ssl = boost::asio::ssl;
using errors::Fail;
using errors::Result;

// The reasons OpenSSL queued on this thread, oldest first; the queue is left
// empty so that a later call does not report them again.
std::string DrainOpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    text += reason ? reason : fmt::format("error {:#x}", code);
  }
  return text.empty() ? std::string("unknown error") : text;
}

Result<std::string> ReadPemFile(const std::string& what, const std::string& path) {
  auto text = files::ReadWholeFile(path);
  if (!text) return Fail(errors::Wrap(text.error(), what));
  return text;
}

// No prompt, ever: OpenSSL's default would ask on the terminal for the
// passphrase of an encrypted key and block start-up.
int RefusePassphrase(char*, int, int, void*) { return 0; }

// The peer's certificate is taken whatever it is (RequestClientCert,
// RequireAnyClientCert).
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

int VersionConstant(TlsVersion v) { return v == TlsVersion::TLS13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

Result<> SetProtocol(SSL_CTX* ctx, const TlsServerConfig& cfg) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (cfg.preferServerCipherSuites) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An unset maxVersion leaves the context's own upper limit in place.
  if (SSL_CTX_set_min_proto_version(ctx, VersionConstant(cfg.minVersion)) != 1 ||
      (cfg.maxVersion && SSL_CTX_set_max_proto_version(ctx, VersionConstant(*cfg.maxVersion)) != 1)) {
    return Fail(fmt::format("tls_server_config: TLS versions: {}", DrainOpenSslErrors()));
  }
  if (!cfg.cipherSuites.empty()) {
    // A failure here is not returned directly: the lookup below checks what the context holds and
    // names the first absent suite. Clearing the queue keeps this error out of later messages.
    if (SSL_CTX_set_cipher_list(ctx, Join(cfg.cipherSuites).c_str()) != 1) ERR_clear_error();
    // OpenSSL skips names it does not offer; a suite asked for by name
    // must not vanish silently.
    STACK_OF(SSL_CIPHER)* have = SSL_CTX_get_ciphers(ctx);
    for (const auto& name : cfg.cipherSuites) {
      bool found = false;
      for (int i = 0; have && i < sk_SSL_CIPHER_num(have); ++i) {
        found = found || name == SSL_CIPHER_get_name(sk_SSL_CIPHER_value(have, i));
      }
      if (!found) return Fail(fmt::format("tls_server_config: cipher_suites: {} is not available", name));
    }
  }
  if (!cfg.curvePreferences.empty() && SSL_CTX_set1_groups_list(ctx, Join(cfg.curvePreferences).c_str()) != 1) {
    return Fail(fmt::format("tls_server_config: curve_preferences: {}", DrainOpenSslErrors()));
  }
  return {};
}

Result<> SetCertificate(ssl::context& ctx, const TlsServerConfig& cfg) {
  auto cert = ReadPemFile("certificate file", cfg.certFile);
  if (!cert) return Fail(cert.error());
  auto key = ReadPemFile("key file", cfg.keyFile);
  if (!key) return Fail(key.error());
  // Must be set before use_private_key, which is where an encrypted key would ask for its
  // passphrase.
  SSL_CTX_set_default_passwd_cb(ctx.native_handle(), RefusePassphrase);
  boost::system::error_code ec;
  ctx.use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) {
    ERR_clear_error();
    return Fail(fmt::format("certificate file {}: cannot load a certificate: {}", cfg.certFile, ec.message()));
  }
  // The certificate is loaded first so that OpenSSL can compare the key with it here; a mismatch
  // then arrives as a load error, told apart below by its reason code.
  ctx.use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
  if (ec) {
    ERR_clear_error();
    bool mismatch = ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH;
    if (mismatch) return Fail(fmt::format("key file {} does not match certificate file {}", cfg.keyFile, cfg.certFile));
    return Fail(fmt::format("key file {}: cannot load a private key: {}", cfg.keyFile, ec.message()));
  }
  // A key of another type than the certificate, such as EC beside RSA, goes into a separate slot
  // and can load without error; this check catches it.
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    ERR_clear_error();
    return Fail(fmt::format("key file {} does not match certificate file {}", cfg.keyFile, cfg.certFile));
  }
  return {};
}

Result<> SetClientVerification(SSL_CTX* ctx, const TlsServerConfig& cfg) {
  if (!cfg.clientCaFile.empty()) {
    auto ca = ReadPemFile("client CA file", cfg.clientCaFile);  // for a clear error when unreadable
    if (!ca) return Fail(ca.error());
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(cfg.clientCaFile.c_str());
    if (!names || SSL_CTX_load_verify_locations(ctx, cfg.clientCaFile.c_str(), nullptr) != 1) {
      // ctx takes ownership of names only in SSL_CTX_set_client_CA_list, so this path has to free
      // them.
      if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
      ERR_clear_error();
      return Fail(fmt::format("client CA file {}: no certificate could be loaded", cfg.clientCaFile));
    }
    // Sent in the certificate request so clients can pick the right one.
    SSL_CTX_set_client_CA_list(ctx, names);
  }
  // SSL_VERIFY_PEER alone asks for a certificate but lets a client without one through;
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT ends such a handshake. A null callback keeps OpenSSL's own
  // chain verification result, while AcceptAnyCertificate overrides it.
  switch (cfg.clientAuth) {
    case ClientAuth::NoClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::RequestClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyCertificate);
      break;
    case ClientAuth::RequireAnyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCertificate);
      break;
    case ClientAuth::VerifyClientCertIfGiven:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::RequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  // Without it OpenSSL refuses to resume a session once peers are verified.
  static constexpr unsigned char kSessionContext[] = "corvath";
  // The terminating NUL is left out: the array has 8 bytes, the session context 7.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  return {};
}

}  // namespace

Result<std::shared_ptr<ssl::context>> NewTlsContext(const TlsServerConfig& cfg) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    ERR_clear_error();
    return Fail(fmt::format("TLS context: {}", e.what()));
  }
  if (auto r = SetProtocol(ctx->native_handle(), cfg); !r) return Fail(r.error());
  if (auto r = SetCertificate(*ctx, cfg); !r) return Fail(r.error());
  if (auto r = SetClientVerification(ctx->native_handle(), cfg); !r) return Fail(r.error());
  return ctx;
}

Result<std::unique_ptr<TlsContextSource>> TlsContextSource::New(TlsServerConfig cfg, ReloadReport report,
                                                                std::chrono::milliseconds checkInterval) {
  std::unique_ptr<TlsContextSource> source(new TlsContextSource(std::move(cfg), std::move(report), checkInterval));
  // Stamps are taken before the files are read. A file replaced during the load then differs from
  // its stamp and is picked up at a later check; taken afterwards, the stamp would hide the
  // change.
  source->stamps_ = source->Stamps();
  auto ctx = NewTlsContext(source->cfg_);
  if (!ctx) return Fail(ctx.error());
  source->current_ = std::move(*ctx);
  source->lastCheck_ = std::chrono::steady_clock::now();
  return source;
}

TlsContextSource::TlsContextSource(TlsServerConfig cfg, ReloadReport report, std::chrono::milliseconds checkInterval)
    : cfg_(std::move(cfg)), report_(std::move(report)), checkInterval_(checkInterval) {}

std::vector<TlsContextSource::FileStamp> TlsContextSource::Stamps() const {
  std::vector<FileStamp> out;
  // The result has three stamps in this fixed order, so two results compare position by position.
  // An empty path or a failed stat leaves the default stamp, so a file that disappears counts as a
  // change too.
  for (const std::string* path : {&cfg_.certFile, &cfg_.keyFile, &cfg_.clientCaFile}) {
    FileStamp stamp;
    struct stat st {};
    if (!path->empty() && ::stat(path->c_str(), &st) == 0) {
      stamp = FileStamp{true,
                        static_cast<unsigned long long>(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino),
                        static_cast<long long>(st.st_size),
                        static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                        static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
    }
    out.push_back(stamp);
  }
  return out;
}

std::shared_ptr<ssl::context> TlsContextSource::Current() {
  std::unique_lock lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Measured from the last look, whether or not it found a change: with an interval of 1000 ms, a
  // call 400 ms later returns without touching the files.
  if (now - lastCheck_ < checkInterval_) return current_;
  lastCheck_ = now;
  auto stamps = Stamps();
  if (stamps == stamps_) return current_;
  // Remembered even when the files do not load, so a broken file is
  // reported once, not on every connection; the next change is tried again.
  stamps_ = std::move(stamps);
  // A rotation may be caught halfway: with a new certificate beside the old key the load fails and
  // current_ stays; writing the key changes its stamp, and a later check tries again. Other
  // callers wait on mu_ during the load.
  auto ctx = NewTlsContext(cfg_);
  if (ctx) current_ = std::move(*ctx);
  // Copied under the lock, since another thread may replace current_ once it is released.
  // Unlocking before report_ lets the callback call Current without deadlock, but two threads may
  // then run it at once.
  auto result = current_;
  lock.unlock();
  if (report_) report_(ctx ? errors::Result<>{} : errors::Result<>(Fail(ctx.error())));
  return result;
}

}  // namespace corvath::webconfig
