/*
 * Runs real TLS handshakes over loopback to check the server contexts built from a TlsServerConfig
 * and the way a TlsContextSource picks up replaced certificate files. Connect drives both ends of
 * a connection in one io_context and returns an Outcome; the table-driven tests build a config,
 * turn it into a context and compare the Outcome with the row. The tests share one set of
 * certificates made by the fixture. The rotation tests rename new files into place and expect the
 * change to show at the next call of Current, so they must finish replacing files before they ask.
 */
#include <gtest/gtest.h>

// Boost 1.74's asio misses this include under GCC 12.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>

#include "pkg/webconfig/tls.h"
#include "support/certs.h"
#include "support/process.h"

namespace corvath::webconfig {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using testsupport::KeyPair;
using testsupport::TestCertificates;

// A default-constructed value, the {} that some tests pass, means no certificate and the library's
// own versions and ciphers.
struct ClientSide {
  std::optional<KeyPair> cert;
  int minVersion = 0;     // OpenSSL constants; 0: library default
  int maxVersion = 0;
  std::string ciphers;    // TLS 1.2 list in the client's order; empty: default
};

// Connect fills this step by step, so after a failure the fields reached earlier keep their values
// and the later ones stay empty or false.
struct Outcome {
  bool ok = false;  // handshake and one round trip on both sides
  bool serverSawCert = false;
  std::string version;
  std::string cipher;
  std::string serverName;  // common name of the certificate the client got
  // Written by the client side only; a failure that only the server notices leaves it empty.
  std::string error;
};

// Gives an empty string for a null certificate and for one without a common name, because buf
// starts zeroed. A name that does not fit is cut to 255 bytes.
std::string CommonName(const X509* cert) {
  if (!cert) return "";
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// One TLS connection over loopback: the server side uses serverCtx, the
// client verifies the server against caFile as "localhost", then the client
// says "ping" and the server answers "pong". A refused client certificate
// shows in TLS 1.3 only once data flows, hence the round trip.
Outcome Connect(ssl::context& serverCtx, const std::string& caFile, const ClientSide& client) {
  ssl::context clientCtx(ssl::context::tls_client);
  clientCtx.load_verify_file(caFile);
  clientCtx.set_verify_mode(ssl::verify_peer);
  if (client.cert) {
    clientCtx.use_certificate_chain_file(client.cert->cert);
    clientCtx.use_private_key_file(client.cert->key, ssl::context::pem);
  }
  SSL_CTX* c = clientCtx.native_handle();
  // The security level has to drop first: at higher levels OpenSSL can rule out old protocol
  // versions on the client itself, and the refusal under test must come from the server.
  if (client.minVersion) {
    SSL_CTX_set_security_level(c, 0);
    SSL_CTX_set_min_proto_version(c, client.minVersion);
  }
  if (client.maxVersion) SSL_CTX_set_max_proto_version(c, client.maxVersion);
  if (!client.ciphers.empty()) SSL_CTX_set_cipher_list(c, client.ciphers.c_str());

  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed, so
  // the client may connect before the accept has started.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Outcome out;
  // Both coroutines write these through references, but only while run_for runs them on this
  // thread, so no locking is needed.
  bool serverOk = false, clientOk = false;

  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    error_code ec;
    // Errors land in ec instead of being thrown. Each step awaited with tok overwrites ec, so it
    // has to be tested before the next step.
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    tcp::socket socket = co_await acceptor.async_accept(tok);
    if (ec) co_return;
    ssl::stream<tcp::socket> stream(std::move(socket), serverCtx);
    co_await stream.async_handshake(ssl::stream_base::server, tok);
    // Returning destroys the stream and closes its socket, so a waiting client gets an error
    // instead of hanging until the time limit.
    if (ec) co_return;
    // Non-null for an unverified certificate too, which is what the RequestClientCert row with a
    // stranger expects.
    out.serverSawCert = SSL_get0_peer_certificate(stream.native_handle()) != nullptr;
    char buf[4];
    co_await asio::async_read(stream, asio::buffer(buf), tok);
    if (ec || std::string_view(buf, 4) != "ping") co_return;
    // The explicit length leaves out the literal's terminating zero.
    co_await asio::async_write(stream, asio::buffer("pong", 4), tok);
    // Recorded before the shutdown, whose error must not count: the client drops its stream
    // without a closing exchange of its own.
    serverOk = !ec;
    co_await stream.async_shutdown(tok);
  }, asio::detached);

  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    ssl::stream<tcp::socket> stream(ioc, clientCtx);
    // This sends the server name; the next call makes verification compare the certificate's names
    // with it. With verify_peer alone, any certificate from the same CA would pass.
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    SSL_set1_host(stream.native_handle(), "localhost");
    co_await stream.next_layer().async_connect(acceptor.local_endpoint(), tok);
    if (!ec) co_await stream.async_handshake(ssl::stream_base::client, tok);
    if (ec) {
      out.error = ec.message();
      co_return;
    }
    // In TLS 1.3 the client can get here before the server has judged its certificate, so these
    // fields may be filled although ok ends up false.
    out.version = SSL_get_version(stream.native_handle());
    out.cipher = SSL_get_cipher_name(stream.native_handle());
    out.serverName = CommonName(SSL_get0_peer_certificate(stream.native_handle()));
    co_await asio::async_write(stream, asio::buffer("ping", 4), tok);
    char buf[4];
    if (!ec) co_await asio::async_read(stream, asio::buffer(buf), tok);
    if (ec) {
      out.error = ec.message();
      co_return;
    }
    clientOk = std::string_view(buf, 4) == "pong";
  }, asio::detached);

  // Generous: a loaded machine must not turn a success into a failure.
  ioc.run_for(std::chrono::seconds(60));
  // run_for returns early once neither side has work left. If time runs out in mid-exchange, a
  // flag is still false and error may be empty.
  out.ok = serverOk && clientOk;
  return out;
}

// The certificate set is made once for the whole suite. Tests that replace files work on copies in
// their own directory, since the others still read the shared ones.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCertificates(testsupport::MakeTestCertificates()); }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(certs_->dir);
    delete certs_;
  }
  static TlsServerConfig ServerConfig() {
    TlsServerConfig cfg;
    cfg.certFile = certs_->server.cert;
    cfg.keyFile = certs_->server.key;
    return cfg;
  }
  // ADD_FAILURE does not end the test, so callers must stop on the null result themselves, as they
  // do with ASSERT_TRUE.
  static std::shared_ptr<ssl::context> Context(const TlsServerConfig& cfg) {
    auto ctx = NewTlsContext(cfg);
    if (!ctx) ADD_FAILURE() << ctx.error().Text();
    return ctx ? *ctx : nullptr;
  }
  static TestCertificates* certs_;
};
TestCertificates* TlsTest::certs_ = nullptr;

enum class Presented { None, FromCa, FromStranger };

struct ClientAuthCase {
  ClientAuth auth;
  bool withCa;
  Presented presented;
  bool accepted;
  // Compared only in rows with accepted set.
  bool serverSawCert;
};

TEST_F(TlsTest, EachClientAuthTypeAcceptsTheRightClients) {
  using enum ClientAuth;
  using enum Presented;
  // The stranger tells the modes apart: with the same CA file, RequireAnyClientCert takes it while
  // both verifying modes refuse it. A client with no certificate then separates those two, as only
  // VerifyClientCertIfGiven lets it in.
  const ClientAuthCase cases[] = {
      {NoClientCert, false, None, true, false},
      {NoClientCert, false, FromCa, true, false},  // never asked for
      {RequestClientCert, false, None, true, false},
      {RequestClientCert, false, FromStranger, true, true},
      {RequireAnyClientCert, true, None, false, false},
      {RequireAnyClientCert, true, FromStranger, true, true},
      {RequireAnyClientCert, true, FromCa, true, true},
      {VerifyClientCertIfGiven, true, None, true, false},
      {VerifyClientCertIfGiven, true, FromCa, true, true},
      {VerifyClientCertIfGiven, true, FromStranger, false, false},
      {RequireAndVerifyClientCert, true, None, false, false},
      {RequireAndVerifyClientCert, true, FromCa, true, true},
      {RequireAndVerifyClientCert, true, FromStranger, false, false},
  };
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const auto& c : cases) {
      TlsServerConfig cfg = ServerConfig();
      cfg.clientAuth = c.auth;
      if (c.withCa) cfg.clientCaFile = certs_->caCert;
      auto ctx = Context(cfg);
      ASSERT_TRUE(ctx);
      ClientSide client;
      // A ceiling is enough to fix the version, because both sides settle on the highest one they
      // share.
      client.maxVersion = version;
      if (c.presented == FromCa) client.cert = certs_->client;
      if (c.presented == FromStranger) client.cert = certs_->stranger;
      Outcome got = Connect(*ctx, certs_->caCert, client);
      std::string what = ::testing::PrintToString(static_cast<int>(c.auth)) + " presented " +
                         ::testing::PrintToString(static_cast<int>(c.presented)) + " version " +
                         ::testing::PrintToString(version);
      EXPECT_EQ(got.ok, c.accepted) << what << ": " << got.error;
      if (c.accepted) {
        EXPECT_EQ(got.serverSawCert, c.serverSawCert) << what;
      }
    }
  }
}

TEST_F(TlsTest, VersionsFollowTheConfiguration) {
  struct Case {
    std::optional<TlsVersion> min, max;
    int clientMin, clientMax;
    std::string version;  // empty: refused
  };
  // The third and fourth rows use the same client, limited to TLS 1.2: the default server meets it
  // there, while a server with a TLS 1.3 floor shares no version with it.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, 0, "TLSv1.3"},
      {std::nullopt, TlsVersion::TLS12, 0, 0, "TLSv1.2"},
      {std::nullopt, std::nullopt, 0, TLS1_2_VERSION, "TLSv1.2"},
      {TlsVersion::TLS13, std::nullopt, 0, TLS1_2_VERSION, ""},
      // The default floor is TLS 1.2 even for a client willing to go lower.
      {std::nullopt, std::nullopt, TLS1_VERSION, TLS1_1_VERSION, ""},
  };
  for (const auto& c : cases) {
    TlsServerConfig cfg = ServerConfig();
    // Copied only when given, so that the other rows test the default floor of TlsServerConfig.
    if (c.min) cfg.minVersion = *c.min;
    cfg.maxVersion = c.max;
    auto ctx = Context(cfg);
    ASSERT_TRUE(ctx);
    Outcome got = Connect(*ctx, certs_->caCert, ClientSide{std::nullopt, c.clientMin, c.clientMax, ""});
    EXPECT_EQ(got.ok, !c.version.empty()) << c.version << got.error;
    if (got.ok) {
      EXPECT_EQ(got.version, c.version);
    }
  }
}

TEST_F(TlsTest, CipherSuitesAndTheirPreference) {
  // These suites authenticate with ECDSA, so the test needs a server certificate with an elliptic
  // curve key.
  const std::string aes128 = "ECDHE-ECDSA-AES128-GCM-SHA256", chacha = "ECDHE-ECDSA-CHACHA20-POLY1305",
                    aes256 = "ECDHE-ECDSA-AES256-GCM-SHA384";
  struct Case {
    std::vector<std::string> server;
    bool preferServer;
    std::string client;
    std::string negotiated;  // empty: refused
  };
  // The second and third rows offer the same two suites in opposite orders, so preferServer alone
  // decides: true gives the server's first, aes128, and false the client's first, chacha.
  const Case cases[] = {
      {{aes256}, true, "", aes256},
      {{aes128, chacha}, true, chacha + ":" + aes128, aes128},
      {{aes128, chacha}, false, chacha + ":" + aes128, chacha},
      {{aes256}, true, aes128, ""},
  };
  for (const auto& c : cases) {
    TlsServerConfig cfg = ServerConfig();
    cfg.cipherSuites = c.server;
    cfg.preferServerCipherSuites = c.preferServer;
    cfg.maxVersion = TlsVersion::TLS12;  // TLS 1.3 suites are not configurable
    auto ctx = Context(cfg);
    ASSERT_TRUE(ctx);
    Outcome got = Connect(*ctx, certs_->caCert, ClientSide{std::nullopt, 0, 0, c.client});
    EXPECT_EQ(got.ok, !c.negotiated.empty()) << c.client << ": " << got.error;
    if (got.ok) {
      EXPECT_EQ(got.cipher, c.negotiated) << c.client;
    }
  }
}

// Replaces path the way certificate tools do: a new file renamed over it.
void Replace(const std::string& path, const std::string& from) {
  // The copy is complete before the rename puts it in place, so a reader finds the old file or the
  // new one, not half of one.
  std::string tmp = path + ".new";
  std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(tmp, path);
}

TEST_F(TlsTest, RotatedCertificatesAreServedWithoutARestart) {
  const std::string dir = testsupport::MakeTempDir();
  TlsServerConfig cfg;
  cfg.certFile = dir + "/tls.crt";
  cfg.keyFile = dir + "/tls.key";
  Replace(cfg.certFile, certs_->server.cert);
  Replace(cfg.keyFile, certs_->server.key);
  // Connect still verifies the name localhost, so this certificate must be valid for it although
  // its common name differs.
  const KeyPair rotated = certs_->Issue("rotated", "rotated.localhost", true);

  std::vector<std::string> reports;
  // The zero interval lets each call of Current look at the files. reports is declared before
  // source because the callback refers to it.
  auto source = TlsContextSource::New(cfg, [&](const errors::Result<>& r) { reports.push_back(r ? "ok" : r.error().Text()); },
                                      std::chrono::milliseconds(0));
  ASSERT_TRUE(source) << source.error().Text();
  EXPECT_EQ(Connect(*(*source)->Current(), certs_->caCert, {}).serverName, "localhost");
  EXPECT_TRUE(reports.empty()) << "unchanged files are not re-read";

  Replace(cfg.certFile, rotated.cert);
  Replace(cfg.keyFile, rotated.key);
  EXPECT_EQ(Connect(*(*source)->Current(), certs_->caCert, {}).serverName, "rotated.localhost");
  EXPECT_EQ(reports, std::vector<std::string>{"ok"});

  // Half-way through a rotation the key no longer matches: the last good
  // pair stays in use and the failure is reported once.
  auto lastGood = (*source)->Current();
  Replace(cfg.certFile, certs_->server.cert);
  // The same pointer means the context was kept, not rebuilt. The second call meets the same bad
  // pair and must add no report: the count goes from 1 to 2, not 3.
  EXPECT_EQ((*source)->Current(), lastGood);
  EXPECT_EQ((*source)->Current(), lastGood);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].find("does not match"), std::string::npos) << reports[1];
  EXPECT_EQ(Connect(*(*source)->Current(), certs_->caCert, {}).serverName, "rotated.localhost");

  // A broken file: still the last good pair.
  testsupport::WriteFile(cfg.certFile + ".new", "-----BEGIN CERTIFICATE-----\ntruncated");
  std::filesystem::rename(cfg.certFile + ".new", cfg.certFile);
  EXPECT_EQ((*source)->Current(), lastGood);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(reports[2].find("cannot load a certificate"), std::string::npos) << reports[2];

  // The rotation completes.
  Replace(cfg.certFile, certs_->server.cert);
  Replace(cfg.keyFile, certs_->server.key);
  EXPECT_EQ(Connect(*(*source)->Current(), certs_->caCert, {}).serverName, "localhost");
  EXPECT_EQ(reports.back(), "ok");

  // A file that disappears is a failed re-read too.
  std::filesystem::remove(cfg.keyFile);
  // The context holds the key in memory, so it can go on serving after the file is gone.
  auto kept = (*source)->Current();
  EXPECT_NE(reports.back().find("no such file or directory"), std::string::npos) << reports.back();
  EXPECT_EQ(Connect(*kept, certs_->caCert, {}).serverName, "localhost");
  std::filesystem::remove_all(dir);
}

// An hour cannot run out during the test, so even a valid new pair goes unnoticed and the callback
// is not run.
TEST_F(TlsTest, FilesAreLookedAtAtMostOncePerInterval) {
  const std::string dir = testsupport::MakeTempDir();
  TlsServerConfig cfg;
  cfg.certFile = dir + "/tls.crt";
  cfg.keyFile = dir + "/tls.key";
  Replace(cfg.certFile, certs_->server.cert);
  Replace(cfg.keyFile, certs_->server.key);
  int reports = 0;
  auto source = TlsContextSource::New(cfg, [&](const errors::Result<>&) { ++reports; }, std::chrono::hours(1));
  ASSERT_TRUE(source);
  auto first = (*source)->Current();
  const KeyPair other = certs_->Issue("other", "other.localhost", true);
  Replace(cfg.certFile, other.cert);
  Replace(cfg.keyFile, other.key);
  EXPECT_EQ((*source)->Current(), first);
  EXPECT_EQ(reports, 0);
  std::filesystem::remove_all(dir);
}

// The client's key does not fit the server's certificate, and the error comes from New itself,
// before any call of Current.
TEST_F(TlsTest, ANewSourceFailsLikeTheContextWould) {
  TlsServerConfig cfg = ServerConfig();
  cfg.keyFile = certs_->client.key;
  auto source = TlsContextSource::New(cfg, nullptr);
  ASSERT_FALSE(source);
  EXPECT_NE(source.error().Text().find("does not match"), std::string::npos) << source.error().Text();
}

}  // namespace
}  // namespace corvath::webconfig
