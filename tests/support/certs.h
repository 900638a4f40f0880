#pragma once

#include <string>
#include <vector>

// A throw-away certificate authority with server and client certificates,
// made with the openssl tool when a test runs (EC P-256 keys: fast).
namespace corvath::testsupport {

struct KeyPair {
  std::string cert;  // PEM file paths
  std::string key;
};

struct TestCertificates {
  std::string dir;
  std::string caCert;       // the CA that signs server and client
  KeyPair server;           // CN=localhost, SAN localhost and 127.0.0.1
  KeyPair client;           // client certificate from the CA
  KeyPair stranger;         // client certificate from another CA
  std::string strangerCa;   // that other CA
  std::string caKey;

  // Another leaf from the CA under dir/name.{crt,key}; server or client use.
  KeyPair Issue(const std::string& name, const std::string& commonName, bool serverUse) const;
};

// Throws std::runtime_error with openssl's output when a step fails.
TestCertificates MakeTestCertificates();

// Runs the openssl tool; throws with its stderr when it fails.
void RunOpenSsl(const std::vector<std::string>& args);

}  // namespace corvath::testsupport
