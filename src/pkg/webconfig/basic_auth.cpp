#include "pkg/webconfig/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace corvath::webconfig {
namespace {

constexpr std::string_view kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kBcryptLength = 60;  // "$2b$10$" + 22 salt + 31 hash

int BcryptCost(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; bits left over in the last group must be 0.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    std::array<int, 4> v{};
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=' && last && j >= 2) {
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = Base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    if ((pad == 1 && (bits & 0xff)) || (pad == 2 && (bits & 0xffff))) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

// bcrypt of password with setting (a full hash or a salt); empty when
// libcrypt refuses.
std::string Bcrypt(const std::string& password, const std::string& setting) {
  // crypt_data is large and crypt_r keeps no state in it between calls that
  // matters here; a fresh, zeroed one per call keeps threads apart.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  std::string result = out && out[0] != '*' ? std::string(out) : std::string();
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are a property of the hash format, not of the secret.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != kBcryptLength || !hash.starts_with("$2") || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (!std::isdigit(static_cast<unsigned char>(hash[4])) || !std::isdigit(static_cast<unsigned char>(hash[5]))) {
    return false;
  }
  int cost = BcryptCost(hash);
  if (cost < 4 || cost > 31) return false;
  return std::all_of(hash.begin() + 7, hash.end(), [](char c) { return kBcryptAlphabet.find(c) != std::string_view::npos; });
}

std::optional<Credentials> ParseBasicAuthorization(std::string_view authorization) {
  constexpr std::string_view kScheme = "Basic ";
  if (authorization.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != std::tolower(static_cast<unsigned char>(kScheme[i]))) {
      return std::nullopt;
    }
  }
  auto decoded = DecodeBase64(authorization.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

errors::Result<std::unique_ptr<BasicAuth>> BasicAuth::New(std::map<std::string, std::string> users) {
  // The dummy carries the highest cost in use, so an unknown user never
  // answers faster than a known one.
  int cost = 4;
  for (const auto& [user, hash] : users) {
    if (IsBcryptHash(hash)) cost = std::max(cost, BcryptCost(hash));
  }
  std::array<unsigned char, 16> random{};
  std::array<unsigned char, 32> salt{};
  if (RAND_bytes(random.data(), random.size()) != 1 || RAND_bytes(salt.data(), salt.size()) != 1) {
    return errors::Fail("basic auth: no random bytes available");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", cost, reinterpret_cast<const char*>(random.data()), random.size(), setting,
                        sizeof setting)) {
    return errors::Fail("basic auth: cannot make a bcrypt salt");
  }
  return std::unique_ptr<BasicAuth>(new BasicAuth(std::move(users), setting,
                                                  std::string(reinterpret_cast<const char*>(salt.data()), salt.size())));
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users, std::string dummySetting, std::string cacheSalt)
    : users_(std::move(users)), dummySetting_(std::move(dummySetting)), cacheSalt_(std::move(cacheSalt)) {}

std::string BasicAuth::CacheKey(std::string_view user, std::string_view password, std::string_view hash) const {
  std::string input = cacheSalt_;
  // Lengths first, so that no two (user, password, hash) triples give the
  // same input.
  for (std::string_view part : {user, password, hash}) {
    std::size_t n = part.size();
    input.append(reinterpret_cast<const char*>(&n), sizeof n);
    input.append(part);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  OPENSSL_cleanse(input.data(), input.size());
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::optional<bool> BasicAuth::QuickCheck(std::string_view authorization) {
  auto creds = ParseBasicAuthorization(authorization);
  // crypt_r reads a C string: a NUL would cut the password short.
  if (!creds || creds->password.find('\0') != std::string::npos) return false;
  auto it = users_.find(creds->user);
  if (it == users_.end()) return std::nullopt;  // answered after a bcrypt run, like a wrong password
  const std::string key = CacheKey(creds->user, creds->password, it->second);
  OPENSSL_cleanse(creds->password.data(), creds->password.size());
  std::lock_guard lock(mu_);
  if (verified_.contains(key)) return true;
  return std::nullopt;
}

bool BasicAuth::Check(std::string_view authorization) {
  if (auto quick = QuickCheck(authorization)) return *quick;
  auto creds = ParseBasicAuthorization(authorization);
  auto it = users_.find(creds->user);
  const bool known = it != users_.end();
  const std::string& hash = known ? it->second : dummySetting_;

  std::string computed = Bcrypt(creds->password, hash);
  bcryptRuns_.fetch_add(1, std::memory_order_relaxed);
  // An unknown user pays for the same bcrypt run and then fails here.
  const bool ok = !computed.empty() && ConstantTimeEqual(computed, hash) && known;
  if (ok) {
    const std::string key = CacheKey(creds->user, creds->password, hash);
    std::lock_guard lock(mu_);
    if (verified_.size() >= kCacheLimit) verified_.clear();
    verified_.insert(key);
  }
  OPENSSL_cleanse(creds->password.data(), creds->password.size());
  return ok;
}

}  // namespace corvath::webconfig
