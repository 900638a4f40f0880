#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "pkg/errors/errors.h"

namespace corvath::webconfig {

// Basic authentication against bcrypt hashes. bcrypt is slow by design, so a
// successful check is remembered (by a salted digest of user, password and
// hash, never the password itself) and answered from memory next time; a
// changed password or hash gives another digest and is checked afresh.
// Thread-safe.
class BasicAuth {
 public:
  // users: name -> bcrypt hash, as Parse accepted them. Fails only when the
  // system cannot give random bytes.
  [[nodiscard]] static errors::Result<std::unique_ptr<BasicAuth>> New(std::map<std::string, std::string> users);

  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  bool Enabled() const { return !users_.empty(); }

  // True when authorization, the value of an Authorization header, is
  // "Basic" credentials of a configured user with the right password. An
  // unknown user costs the same bcrypt run as a wrong password; anything
  // malformed is simply false.
  bool Check(std::string_view authorization);

  // Check's answer when it needs no bcrypt run (malformed credentials, a
  // remembered success), else nullopt. Cheap enough for an I/O thread.
  std::optional<bool> QuickCheck(std::string_view authorization);

  // How many bcrypt runs Check has made: a remembered success makes none,
  // every other check of well-formed credentials makes one.
  std::uint64_t BcryptRuns() const { return bcryptRuns_.load(std::memory_order_relaxed); }

  // Entries remembered at most; the memory is emptied when it is full.
  static constexpr std::size_t kCacheLimit = 4096;

 private:
  BasicAuth(std::map<std::string, std::string> users, std::string dummySetting, std::string cacheSalt);
  std::string CacheKey(std::string_view user, std::string_view password, std::string_view hash) const;

  const std::map<std::string, std::string> users_;
  // A bcrypt setting of the users' cost whose hash nothing can match: an
  // unknown user is checked against it.
  const std::string dummySetting_;
  const std::string cacheSalt_;

  std::atomic<std::uint64_t> bcryptRuns_{0};
  std::mutex mu_;
  std::unordered_set<std::string> verified_;
};

// Decodes "Basic <base64 of user:password>" (scheme without case, strict
// base64 with padding). nullopt when it is anything else.
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> ParseBasicAuthorization(std::string_view authorization);

// True for "$2a$", "$2b$" or "$2y$", a cost of 04 to 31 and 53 characters of
// salt and hash in bcrypt's alphabet.
bool IsBcryptHash(std::string_view hash);

}  // namespace corvath::webconfig
