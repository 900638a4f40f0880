/*
 * Loads small YAML files through Load and checks the resulting WebConfig or the reason for
 * refusal. LoadText fills in placeholders, writes the text beside real certificates and loads it,
 * so relative paths and key checks meet actual files. Accepted files are compared field by field,
 * while refused ones come from a table that yields one named test per row. Certificates and the
 * password hash are made once per suite and shared by its tests, which only read them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/webconfig/webconfig.h"
#include "support/certs.h"
#include "support/process.h"
#include "hash.h"

namespace corvath::webconfig {
namespace {

using testsupport::TestCertificates;
using testsupport::WriteFile;

// The parameterized class below inherits this setup, and as it forms a suite of its own, setup and
// teardown run again for it with a new folder. The static pointers are then simply assigned anew.
class WebConfigFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCertificates(testsupport::MakeTestCertificates());
    const std::string& d = certs_->dir;
    // This file and the encrypted key serve rows of the bad-file table. The first exists and is
    // readable but holds no PEM; the second is the server's own key, so only its encryption can be
    // the reason for refusal.
    WriteFile(d + "/garbage.pem", "this is not PEM\n");
    testsupport::RunOpenSsl({"pkey", "-in", certs_->server.key, "-aes256", "-passout", "pass:not-empty", "-out",
                             d + "/encrypted.key"});
    // Hashed once for the suite, since bcrypt is slow by design and many tests can share one hash.
    hash_ = new std::string(testing::BcryptHash("s3cret"));
  }
  static void TearDownTestSuite() {
    // Has to come before the delete, because the folder's path lives in certs_.
    std::filesystem::remove_all(certs_->dir);
    delete certs_;
    delete hash_;
  }

  // Writes text (with {dir} replaced) as a web configuration file beside
  // the certificates and loads it.
  static errors::Result<WebConfig> LoadText(std::string text) {
    // Each round searches from the start again, so the loop ends only if the inserted text doesn't
    // itself contain the placeholder. The 5 and the 6 below are the lengths of "{dir}" and
    // "{hash}" and must change with them.
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) text.replace(at, 5, certs_->dir);
    for (auto at = text.find("{hash}"); at != std::string::npos; at = text.find("{hash}")) text.replace(at, 6, *hash_);
    // Every call overwrites the same web.yml, so a test can load several texts in turn but has
    // just the latest on disk.
    WriteFile(certs_->dir + "/web.yml", text);
    return Load(certs_->dir + "/web.yml");
  }

  // Pointers, so that nothing is generated during static initialization and the work waits for
  // SetUpTestSuite.
  static TestCertificates* certs_;
  static std::string* hash_;
};
TestCertificates* WebConfigFileTest::certs_ = nullptr;
std::string* WebConfigFileTest::hash_ = nullptr;

TEST_F(WebConfigFileTest, EmptyFileMeansPlainHttpWithoutAuth) {
  // Four ways to say nothing: no text, only a comment, a section with a null value, and a section
  // whose paths are empty strings. The last must count as no TLS, not as a certificate without a
  // file name.
  for (const char* text : {"", "# nothing\n", "tls_server_config:\n", "tls_server_config:\n  cert_file: \"\"\n  key_file: \"\"\n"}) {
    auto cfg = LoadText(text);
    ASSERT_TRUE(cfg) << text << ": " << cfg.error().Text();
    EXPECT_FALSE(cfg->tls) << text;
    EXPECT_TRUE(cfg->basicAuthUsers.empty());
    EXPECT_TRUE(cfg->headers.empty());
  }
}

TEST_F(WebConfigFileTest, ReadsEveryKeyAndResolvesPathsAgainstTheFilesFolder) {
  // The certificate and key are given by bare name and the CA by absolute path, so both kinds of
  // path are covered. One hash is quoted and the other is not, and both must come out the same.
  auto cfg = LoadText(R"(
tls_server_config:
  cert_file: server.crt
  key_file: server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: {dir}/ca.crt
  min_version: TLS12
  max_version: TLS13
  cipher_suites:
    - TLS_AES_128_GCM_SHA256
    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
  prefer_server_cipher_suites: false
  curve_preferences: [X25519, CurveP256]
http_server_config:
  http2: false
  headers:
    strict-transport-security: max-age=31536000
    X-Frame-Options: deny
basic_auth_users:
  alice: "{hash}"
  bob: {hash}
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Stops the test before the reference below is bound to an empty optional.
  ASSERT_TRUE(cfg->tls);
  const TlsServerConfig& tls = *cfg->tls;
  EXPECT_EQ(tls.certFile, certs_->dir + "/server.crt");
  EXPECT_EQ(tls.keyFile, certs_->dir + "/server.key");
  EXPECT_EQ(tls.clientCaFile, certs_->dir + "/ca.crt");
  EXPECT_EQ(tls.clientAuth, ClientAuth::RequireAndVerifyClientCert);
  EXPECT_EQ(tls.minVersion, TlsVersion::TLS12);
  EXPECT_EQ(tls.maxVersion, TlsVersion::TLS13);
  // Three suites go in and two come out, under their OpenSSL names. TLS_AES_128_GCM_SHA256 is a
  // TLS 1.3 suite, which OpenSSL configures apart from the older ones, so it is accepted but not
  // listed.
  EXPECT_EQ(tls.cipherSuites, (std::vector<std::string>{"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"}));
  EXPECT_FALSE(tls.preferServerCipherSuites);
  // Curve names are translated as well: CurveP256 becomes P-256, while X25519 stays as it is.
  EXPECT_EQ(tls.curvePreferences, (std::vector<std::string>{"X25519", "P-256"}));
  // The first header was written in lower case in the file and is expected in its canonical
  // spelling.
  EXPECT_EQ(cfg->headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Strict-Transport-Security", "max-age=31536000"}, {"X-Frame-Options", "deny"}}));
  EXPECT_EQ(cfg->basicAuthUsers, (std::map<std::string, std::string>{{"alice", *hash_}, {"bob", *hash_}}));
}

TEST_F(WebConfigFileTest, DefaultsWhenOnlyTheCertificateIsGiven) {
  auto cfg = LoadText("tls_server_config:\n  cert_file: {dir}/server.crt\n  key_file: {dir}/server.key\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_TRUE(cfg->tls);
  EXPECT_EQ(cfg->tls->clientAuth, ClientAuth::NoClientCert);
  EXPECT_EQ(cfg->tls->minVersion, TlsVersion::TLS12);
  // An absent max_version stays empty and is not filled in with a version, unlike min_version,
  // which falls back to TLS12.
  EXPECT_FALSE(cfg->tls->maxVersion);
  EXPECT_TRUE(cfg->tls->cipherSuites.empty());
  EXPECT_TRUE(cfg->tls->preferServerCipherSuites);
}

// One refused file. The name also becomes part of the test's name, and the text goes through
// LoadText, so it may use both placeholders.
struct BadFile {
  const char* name;
  const char* text;
  const char* error;  // expected in the error text ({dir} replaced)
};

// TLS rows past the certificate checks name a valid pair, so the value under test is what fails. A
// folder can be opened but not read, hence "read" in its error where missing files say "open".
// RequireAnyClientCert works without a CA, yet a CA file that is named must still exist. The RC4
// suite has a known name and fails only on availability, unlike TLS_FAST. The two X-Frame-Options
// keys differ in case, so YAML sees no duplicate and the header check has to.
const BadFile kBadFiles[] = {
    {"yaml syntax", "tls_server_config: [\n", "yaml: "},
    {"not a mapping", "just words\n", "web configuration: expected a mapping"},
    {"unknown top-level key", "tls_config:\n  cert_file: a\n", "unknown key \"tls_config\""},
    {"unknown TLS key", "tls_server_config:\n  certfile: server.crt\n", "tls_server_config: unknown key \"certfile\""},
    {"unknown HTTP key", "http_server_config:\n  keep_alive: true\n", "http_server_config: unknown key \"keep_alive\""},
    {"inline certificate", "tls_server_config:\n  cert: abc\n", "tls_server_config: cert: not supported"},
    {"key without certificate", "tls_server_config:\n  key_file: server.key\n", "tls_server_config: missing cert_file"},
    {"certificate without key", "tls_server_config:\n  cert_file: server.crt\n", "tls_server_config: missing key_file"},
    {"missing certificate file", "tls_server_config:\n  cert_file: nowhere.crt\n  key_file: server.key\n",
     "certificate file: open {dir}/nowhere.crt: no such file or directory"},
    {"certificate is a folder", "tls_server_config:\n  cert_file: .\n  key_file: server.key\n",
     "certificate file: read {dir}/.: is a directory"},
    {"certificate is not PEM", "tls_server_config:\n  cert_file: garbage.pem\n  key_file: server.key\n",
     "certificate file {dir}/garbage.pem: cannot load a certificate"},
    {"missing key file", "tls_server_config:\n  cert_file: server.crt\n  key_file: nowhere.key\n",
     "key file: open {dir}/nowhere.key: no such file or directory"},
    {"key is not PEM", "tls_server_config:\n  cert_file: server.crt\n  key_file: garbage.pem\n",
     "key file {dir}/garbage.pem: cannot load a private key"},
    {"key of another certificate", "tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n",
     "key file {dir}/client.key does not match certificate file {dir}/server.crt"},
    {"encrypted key", "tls_server_config:\n  cert_file: server.crt\n  key_file: encrypted.key\n",
     "key file {dir}/encrypted.key: cannot load a private key"},
    {"unknown client auth type",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_auth_type: Sometimes\n",
     "client_auth_type: unknown type \"Sometimes\""},
    {"verification without CA",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_auth_type: RequireAndVerifyClientCert\n",
     "client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
    {"optional verification without CA",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_auth_type: VerifyClientCertIfGiven\n",
     "client_auth_type VerifyClientCertIfGiven needs client_ca_file"},
    {"CA without client auth type", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_ca_file: ca.crt\n",
     "client_ca_file is set but client_auth_type is NoClientCert"},
    {"CA file is not PEM",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_auth_type: RequireAndVerifyClientCert\n"
     "  client_ca_file: garbage.pem\n",
     "client CA file {dir}/garbage.pem: no certificate could be loaded"},
    {"missing CA file",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_auth_type: RequireAnyClientCert\n"
     "  client_ca_file: nowhere.crt\n",
     "client CA file: open {dir}/nowhere.crt: no such file or directory"},
    {"old TLS version", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  min_version: TLS10\n",
     "min_version: unsupported TLS version \"TLS10\""},
    {"versions crossed",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  min_version: TLS13\n  max_version: TLS12\n",
     "max_version is below min_version"},
    {"unknown cipher suite", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  cipher_suites: [TLS_FAST]\n",
     "cipher_suites: unknown cipher suite \"TLS_FAST\""},
    {"cipher suite OpenSSL no longer offers",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
     "cipher_suites: RC4-SHA is not available"},
    {"cipher suites not a list", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  cipher_suites: all\n",
     "cipher_suites: expected a list"},
    {"unknown curve", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  curve_preferences: [P256]\n",
     "curve_preferences: unknown curve \"P256\""},
    {"flag not a boolean",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  prefer_server_cipher_suites: maybe\n",
     "prefer_server_cipher_suites: expected true or false"},
    {"header not allowed", "http_server_config:\n  headers:\n    Content-Length: 0\n",
     "header \"Content-Length\" can not be configured"},
    {"header value not allowed", "http_server_config:\n  headers:\n    X-Frame-Options: allow-from\n",
     "invalid value for X-Frame-Options"},
    {"header value with a line break", "http_server_config:\n  headers:\n    Strict-Transport-Security: \"max-age=1\\r\\nSet-Cookie: a=b\"\n",
     "invalid value for Strict-Transport-Security"},
    {"header twice", "http_server_config:\n  headers:\n    X-Frame-Options: deny\n    x-frame-options: deny\n",
     "X-Frame-Options given twice"},
    {"http2 not a boolean", "http_server_config:\n  http2: sometimes\n", "http2: expected true or false"},
    {"plain-text password", "basic_auth_users:\n  alice: s3cret\n", "basic_auth_users: alice: the password hash is not a bcrypt hash"},
    {"SHA-512 crypt hash",
     "basic_auth_users:\n  alice: $6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/jctKu9YterLp8wwnSq.qc.eoxqOmSuNp2xS0ktL3nh/\n",
     "alice: the password hash is not a bcrypt hash"},
    {"user without hash", "basic_auth_users:\n  alice:\n", "alice: the password hash is not a bcrypt hash"},
    {"users as a list", "basic_auth_users:\n  - alice\n", "basic_auth_users: expected a mapping"},
    {"user twice", "basic_auth_users:\n  alice: {hash}\n  alice: {hash}\n", "basic_auth_users: key \"alice\" given twice"},
};

// WithParamInterface adds the table row to a fixture that already derives from Test; TestWithParam
// would bring in a second Test base.
class WebConfigBadFileTest : public WebConfigFileTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(WebConfigBadFileTest, IsRefusedWithTheReason) {
  const BadFile& c = GetParam();
  auto cfg = LoadText(c.text);
  ASSERT_FALSE(cfg) << "loaded: " << c.text;
  std::string want = c.error;
  // The table is filled before the certificate folder exists, so its path can only be put into the
  // expected text here.
  for (auto at = want.find("{dir}"); at != std::string::npos; at = want.find("{dir}")) want.replace(at, 5, certs_->dir);
  // Every refusal of a file that could be opened must begin with that file's path, so the operator
  // knows which file to mend.
  EXPECT_TRUE(cfg.error().Text().starts_with(certs_->dir + "/web.yml: ")) << cfg.error().Text();
  // A substring is enough, as rows such as "yaml: " give only the start of a message whose
  // remainder comes from the parser.
  EXPECT_NE(cfg.error().Text().find(want), std::string::npos) << cfg.error().Text() << "\nwanted: " << want;
}

// GoogleTest allows only letters, digits and underscores in these names, so "unknown top-level
// key" becomes "unknown_top_level_key". Names must stay unique after this: two rows differing only
// in punctuation would clash.
std::string CaseName(const ::testing::TestParamInfo<BadFile>& info) {
  std::string name;
  // std::isalnum is undefined for negative values other than EOF, which a plain char can hold,
  // hence the cast.
  for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, WebConfigBadFileTest, ::testing::ValuesIn(kBadFiles), CaseName);

TEST_F(WebConfigFileTest, ErrorsNeverRepeatTheStoredHash) {
  // The value starts like a real bcrypt hash but is too short, so it is refused as a hash. Error
  // texts tend to end up in logs, where a stored hash could be attacked offline, so no part of it
  // may be quoted.
  auto cfg = LoadText("basic_auth_users:\n  alice: \"$2y$10$tooshort\"\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text().find("tooshort"), std::string::npos) << cfg.error().Text();
}

// Needs no certificates and so stays outside the fixture.
TEST(WebConfigLoadTest, MissingFileNamesTheFile) {
  auto cfg = Load("/nonexistent/web.yml");
  ASSERT_FALSE(cfg);
  // Compared whole: the open error already names the file, so the path is not put in front a
  // second time as it is for errors in the content.
  EXPECT_EQ(cfg.error().Text(), "open /nonexistent/web.yml: no such file or directory");
}

}  // namespace
}  // namespace corvath::webconfig
