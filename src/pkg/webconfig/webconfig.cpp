/*
 * Turns the YAML text of a web configuration file into a WebConfig, or into a single error text.
 * Parse walks the top-level mapping and hands each section to its reader; the sections are walked
 * with ForEachEntry too, and the first failure ends everything. TLS keys gather in a TlsKeys
 * first, because the rules between them can be judged only once the whole mapping is read;
 * CheckTls then gives the final settings, or none. Load adds the file system: it reads the file,
 * takes its folder as the base for relative paths and builds a TLS context once as a trial.
 */
#include "pkg/webconfig/webconfig.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "pkg/files/files.h"
#include "pkg/webconfig/basic_auth.h"
#include "pkg/webconfig/tls.h"

namespace corvath::webconfig {
namespace {

using errors::Fail;
using errors::Result;

// ---- value tables --------------------------------------------------------

constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kClientAuthTypes{{
    {"NoClientCert", ClientAuth::NoClientCert},
    {"RequestClientCert", ClientAuth::RequestClientCert},
    {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert},
}};

constexpr std::array<std::pair<std::string_view, TlsVersion>, 2> kVersions{{
    {"TLS12", TlsVersion::TLS12},
    {"TLS13", TlsVersion::TLS13},
}};

// Go's names of the TLS 1.2 suites and OpenSSL's names for them. Suites
// this OpenSSL no longer offers (RC4) map all the same and are refused when
// the context is built.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kCipherSuites{{
    {"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

// TLS 1.3 suites are accepted in the list and, as Go servers do, ignored.
constexpr std::array<std::string_view, 3> kTls13Suites{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                                       "TLS_CHACHA20_POLY1305_SHA256"};

// Go's curve names and OpenSSL's group names for them; ReadCurves stores the second.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurves{{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

// The headers the shared format lets a file set, by canonical name, and the
// values each accepts (empty: any).
struct AllowedHeader {
  std::string_view name;
  // Compared with the text exactly: for X-Frame-Options "deny" passes and "DENY" is refused,
  // although header names are matched without case.
  std::vector<std::string_view> values;
};
// Not constexpr like the tables above, because the vectors allocate. The local static is built on
// the first call and lives until the program ends, so callers may keep references and iterators
// into it.
const std::array<AllowedHeader, 5>& AllowedHeaders() {
  static const std::array<AllowedHeader, 5> table{{
      {"Strict-Transport-Security", {}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-XSS-Protection", {}},
      {"Content-Security-Policy", {}},
  }};
  return table;
}

// Exact, case-sensitive search from the front; nullopt means the name is unknown, and the callers
// turn that into their own error text.
template <typename Table>
auto Lookup(const Table& table, std::string_view key) -> std::optional<typename Table::value_type::second_type> {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Compares without case. The size test must come first: std::equal is given no end for b and would
// read past it if b were shorter. The casts are needed because tolower is undefined for negative
// char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- YAML reading --------------------------------------------------------

std::string KeyText(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : std::string("<non-scalar>"); }

// Calls each(key, value) for every entry of a mapping (a null node is an
// empty one), refusing duplicate keys.
template <typename Each>
Result<> ForEachEntry(const YAML::Node& node, std::string_view where, Each&& each) {
  // A key written with nothing after it, such as "headers:", reads as a null node and counts as an
  // empty section.
  if (node.IsNull()) return {};
  if (!node.IsMap()) return Fail(fmt::format("{}: expected a mapping", where));
  // Keys are compared as exact text, so two spellings of one header name pass here and are caught
  // in ReadHeaders. All non-scalar keys share one text, so a second one is reported as a
  // duplicate.
  std::set<std::string> seen;
  for (const auto& entry : node) {
    std::string key = KeyText(entry.first);
    if (!seen.insert(key).second) return Fail(fmt::format("{}: key \"{}\" given twice", where, key));
    // Stops at the first refusal. Entries handled before it have already changed the caller's
    // output, which Parse drops on failure.
    if (auto r = each(key, entry.second); !r) return r;
  }
  return {};
}

// Gives the scalar's text whatever type it looks like, so an unquoted 12 becomes "12". Null
// becomes the empty string, which the TLS readers treat as not set.
Result<std::string> ReadString(const YAML::Node& node, std::string_view where) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) return Fail(fmt::format("{}: expected a string", where));
  return node.Scalar();
}

Result<bool> ReadBool(const YAML::Node& node, std::string_view where) {
  if (node.IsNull()) return false;
  bool value = false;
  // decode reports a bad value by returning false rather than by throwing. It goes by the text and
  // also takes yes, no, on and off.
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    return Fail(fmt::format("{}: expected true or false", where));
  }
  return value;
}

// Null is an empty list. A null item becomes an empty string, which the suite and curve readers
// then refuse as an unknown name.
Result<std::vector<std::string>> ReadStrings(const YAML::Node& node, std::string_view where) {
  std::vector<std::string> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) return Fail(fmt::format("{}: expected a list", where));
  for (const auto& item : node) {
    auto s = ReadString(item, where);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// With baseDir "/etc/web", "tls/a.pem" becomes "/etc/web/tls/a.pem"; baseDir "/" gets no second
// slash. An empty path must stay empty, or CheckTls would take the folder itself for a configured
// file.
std::string Resolve(std::string_view baseDir, const std::string& path) {
  if (path.empty() || path.front() == '/' || baseDir.empty()) return path;
  std::string out(baseDir);
  if (out.back() != '/') out.push_back('/');
  return out + path;
}

// ---- sections ------------------------------------------------------------

struct TlsKeys {
  TlsServerConfig cfg;
  // The name as written, looked up only in CheckTls; empty keeps the default in cfg.clientAuth.
  std::string clientAuth;
  bool any = false;  // a key that asks for TLS was set
};

// A file's path, relative to the web configuration file's folder.
Result<> ReadTlsPath(TlsKeys& t, const YAML::Node& value, const std::string& where, std::string_view baseDir,
                     std::string& out) {
  auto s = ReadString(value, where);
  if (!s) return Fail(s.error());
  // Only a non-empty path counts, and a path set earlier is never undone by an empty one later.
  t.any = t.any || !s->empty();
  out = Resolve(baseDir, *s);
  return {};
}

// TLS12 or TLS13; empty leaves out as it is.
Result<> ReadTlsVersion(const YAML::Node& value, const std::string& where, std::optional<TlsVersion>& out) {
  auto s = ReadString(value, where);
  if (!s) return Fail(s.error());
  if (s->empty()) return {};
  out = Lookup(kVersions, *s);
  if (!out) return Fail(fmt::format("{}: unsupported TLS version \"{}\" (TLS12 or TLS13)", where, *s));
  return {};
}

// TLS 1.3 suites are fixed by OpenSSL and named only to be accepted.
Result<> ReadCipherSuites(const YAML::Node& value, const std::string& where, TlsServerConfig& cfg) {
  auto names = ReadStrings(value, where);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    // Skipped names leave no trace: a list of only TLS 1.3 suites ends with cfg.cipherSuites
    // empty, just as if no list were given.
    if (std::find(kTls13Suites.begin(), kTls13Suites.end(), name) != kTls13Suites.end()) continue;
    auto openssl = Lookup(kCipherSuites, name);
    if (!openssl) return Fail(fmt::format("{}: unknown cipher suite \"{}\"", where, name));
    // Keeps the file's order, which is the order of preference. Two Go names can give one OpenSSL
    // name, as the ChaCha20 suites do with and without "_SHA256", and are then stored twice.
    cfg.cipherSuites.emplace_back(*openssl);
  }
  return {};
}

Result<> ReadCurves(const YAML::Node& value, const std::string& where, TlsServerConfig& cfg) {
  auto names = ReadStrings(value, where);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    auto openssl = Lookup(kCurves, name);
    if (!openssl) return Fail(fmt::format("{}: unknown curve \"{}\"", where, name));
    cfg.curvePreferences.emplace_back(*openssl);
  }
  return {};
}

// Stores one key and checks that key alone. Keys may come in any order, max_version before
// min_version for instance, so comparisons between them wait for CheckTls.
Result<> ReadTlsKey(TlsKeys& t, const std::string& key, const YAML::Node& value, std::string_view baseDir) {
  const std::string where = "tls_server_config: " + key;
  if (key == "cert_file") return ReadTlsPath(t, value, where, baseDir, t.cfg.certFile);
  if (key == "key_file") return ReadTlsPath(t, value, where, baseDir, t.cfg.keyFile);
  if (key == "client_ca_file") return ReadTlsPath(t, value, where, baseDir, t.cfg.clientCaFile);
  if (key == "client_auth_type") {
    auto s = ReadString(value, where);
    if (!s) return Fail(s.error());
    t.any = t.any || !s->empty();
    t.clientAuth = *s;
    return {};
  }
  if (key == "min_version") {
    // minVersion is not optional, so the value goes through a local one: an empty min_version then
    // leaves the default TLS12 in place.
    std::optional<TlsVersion> v;
    if (auto r = ReadTlsVersion(value, where, v); !r) return r;
    if (v) t.cfg.minVersion = *v;
    return {};
  }
  if (key == "max_version") return ReadTlsVersion(value, where, t.cfg.maxVersion);
  if (key == "prefer_server_cipher_suites") {
    auto b = ReadBool(value, where);
    if (!b) return Fail(b.error());
    t.cfg.preferServerCipherSuites = *b;
    return {};
  }
  if (key == "cipher_suites") return ReadCipherSuites(value, where, t.cfg);
  if (key == "curve_preferences") return ReadCurves(value, where, t.cfg);
  // Named apart from the unknown keys, so that the user can tell a feature this service lacks from
  // a misspelt key.
  if (key == "cert" || key == "key" || key == "client_allowed_sans") {
    return Fail(fmt::format("{}: not supported", where));
  }
  return Fail(fmt::format("tls_server_config: unknown key \"{}\"", key));
}

// The rules that tie the TLS keys together.
Result<std::optional<TlsServerConfig>> CheckTls(TlsKeys t) {
  // The three file paths and client_auth_type set any when they are not empty; the other keys do
  // not. A section with only min_version therefore leaves TLS off, without asking for a
  // certificate.
  if (!t.any) return std::nullopt;
  TlsServerConfig& cfg = t.cfg;
  if (cfg.certFile.empty()) return Fail("tls_server_config: missing cert_file");
  if (cfg.keyFile.empty()) return Fail("tls_server_config: missing key_file");
  if (!t.clientAuth.empty()) {
    auto type = Lookup(kClientAuthTypes, t.clientAuth);
    if (!type) return Fail(fmt::format("tls_server_config: client_auth_type: unknown type \"{}\"", t.clientAuth));
    cfg.clientAuth = *type;
  }
  const bool verifies = cfg.clientAuth == ClientAuth::VerifyClientCertIfGiven ||
                        cfg.clientAuth == ClientAuth::RequireAndVerifyClientCert;
  // Verifying needs a CA to verify against; the two types that only ask for a certificate do
  // without one.
  if (verifies && cfg.clientCaFile.empty()) {
    return Fail(fmt::format("tls_server_config: client_auth_type {} needs client_ca_file", t.clientAuth));
  }
  // The opposite mistake: a CA file is given, but no client would ever be asked for a certificate.
  // An absent client_auth_type counts as NoClientCert here.
  if (!cfg.clientCaFile.empty() && cfg.clientAuth == ClientAuth::NoClientCert) {
    return Fail("tls_server_config: client_ca_file is set but client_auth_type is NoClientCert");
  }
  // Relies on TlsVersion listing its values from oldest to newest. TLS12 as maximum with TLS13 as
  // minimum is refused; equal versions pass and allow just that one.
  if (cfg.maxVersion && *cfg.maxVersion < cfg.minVersion) {
    return Fail("tls_server_config: max_version is below min_version");
  }
  // cfg refers into t, which was taken by value, so moving out of it leaves nothing of the
  // caller's half emptied.
  return std::optional<TlsServerConfig>(std::move(cfg));
}

Result<> ReadHeaders(WebConfig& out, const YAML::Node& node) {
  return ForEachEntry(node, "http_server_config: headers", [&](const std::string& name, const YAML::Node& value) -> Result<> {
    const auto& table = AllowedHeaders();
    auto allowed = std::find_if(table.begin(), table.end(), [&](const AllowedHeader& h) { return EqualFold(h.name, name); });
    if (allowed == table.end()) return Fail(fmt::format("http_server_config: headers: header \"{}\" can not be configured", name));
    auto text = ReadString(value, "http_server_config: headers: " + name);
    if (!text) return Fail(text.error());
    // A line break in a value would let the file write further headers.
    bool clean = !text->empty() && std::none_of(text->begin(), text->end(), [](char c) {
      // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
      // negative and count as control characters. Tab is the one control character let through.
      auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && c != '\t') || u == 0x7f;
    });
    // No listed values means any text will do, but an empty text has already failed the test
    // above.
    bool listed = allowed->values.empty() ||
                  std::find(allowed->values.begin(), allowed->values.end(), *text) != allowed->values.end();
    if (!clean || !listed) return Fail(fmt::format("http_server_config: headers: invalid value for {}", allowed->name));
    // "X-Frame-Options" and "x-frame-options" are different keys to ForEachEntry but the same
    // header. Stored names are canonical, so comparing those finds the repeat.
    for (const auto& [have, _] : out.headers) {
      if (have == allowed->name) return Fail(fmt::format("http_server_config: headers: {} given twice", allowed->name));
    }
    out.headers.emplace_back(std::string(allowed->name), std::move(*text));
    return {};
  });
}

Result<> ReadHttpServerConfig(WebConfig& out, const YAML::Node& node) {
  return ForEachEntry(node, "http_server_config", [&](const std::string& key, const YAML::Node& value) -> Result<> {
    if (key == "headers") return ReadHeaders(out, value);
    // Only HTTP/1.1 is served; the switch is read so that files written for
    // other exporters still load.
    if (key == "http2") {
      // The value must still be a boolean, but it is not stored anywhere.
      auto b = ReadBool(value, "http_server_config: http2");
      return b ? Result<>{} : Fail(b.error());
    }
    return Fail(fmt::format("http_server_config: unknown key \"{}\"", key));
  });
}

Result<> ReadUsers(WebConfig& out, const YAML::Node& node) {
  return ForEachEntry(node, "basic_auth_users", [&](const std::string& user, const YAML::Node& value) -> Result<> {
    auto hash = ReadString(value, "basic_auth_users: " + user);
    if (!hash) return Fail(hash.error());
    // The hash itself is not repeated: it is credential material.
    if (!IsBcryptHash(*hash)) return Fail(fmt::format("basic_auth_users: {}: the password hash is not a bcrypt hash", user));
    // emplace would keep an older entry, but ForEachEntry has already refused a repeated user, so
    // this always inserts.
    out.basicAuthUsers.emplace(user, std::move(*hash));
    return {};
  });
}

}  // namespace

Result<WebConfig> Parse(std::string_view text, std::string_view baseDir) {
  YAML::Node doc;
  try {
    // YAML::Load throws on malformed text; catching it here keeps to the Result way of reporting.
    // Empty text loads as a null node, which gives a WebConfig with no TLS, users or headers.
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
  WebConfig out;
  TlsKeys tls;
  auto r = ForEachEntry(doc, "web configuration", [&](const std::string& key, const YAML::Node& value) -> Result<> {
    if (key == "tls_server_config") {
      return ForEachEntry(value, key, [&](const std::string& k, const YAML::Node& v) { return ReadTlsKey(tls, k, v, baseDir); });
    }
    if (key == "http_server_config") return ReadHttpServerConfig(out, value);
    if (key == "basic_auth_users") return ReadUsers(out, value);
    return Fail(fmt::format("unknown key \"{}\"", key));
  });
  if (!r) return Fail(r.error());
  // Only now are all TLS keys known. This runs without a tls_server_config section too and then
  // gives nullopt, which means plain HTTP.
  auto checked = CheckTls(std::move(tls));
  if (!checked) return Fail(checked.error());
  out.tls = std::move(*checked);
  return out;
}

Result<WebConfig> Load(const std::string& path) {
  auto text = files::ReadWholeFile(path);
  if (!text) return Fail(text.error());
  auto slash = path.rfind('/');
  // "/etc/web.yml" gives "/etc" and "/web.yml" gives "/", where the slash has to stay. A bare
  // "web.yml" gives an empty base, so paths in it are left as written and resolve against the
  // working directory.
  std::string baseDir = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  auto cfg = Parse(*text, baseDir);
  if (!cfg) return Fail(errors::Wrap(cfg.error(), path));
  if (cfg->tls) {
    // The context is dropped at once; it is built only to find out whether the files load and fit
    // together.
    if (auto ctx = NewTlsContext(*cfg->tls); !ctx) return Fail(errors::Wrap(ctx.error(), path));
  }
  return cfg;
}

}  // namespace corvath::webconfig
