#pragma once

#include <crypt.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace corvath::webconfig::testing {

// A bcrypt hash of password made by libcrypt itself; prefix "$2a$", "$2b$"
// or "$2y$". Cost 4 keeps the tests quick.
inline std::string BcryptHash(const std::string& password, const std::string& prefix = "$2y$", int cost = 4) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(prefix.c_str(), cost, nullptr, 0, setting, sizeof setting)) {
    throw std::runtime_error("crypt_gensalt_rn failed");
  }
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  if (!out || out[0] == '*') throw std::runtime_error("crypt_r failed");
  return out;
}

}  // namespace corvath::webconfig::testing
