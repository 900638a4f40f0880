/*
 * Makes short-lived test certificates by running the openssl tool, with files in one temp
 * directory as the only link between steps. Each CA is self-signed first, then a leaf is made as a
 * key with a signing request and signed by the CA found under its base name. A failing step
 * throws, so a returned set is complete.
 */
#include "support/certs.h"

#include <stdexcept>

#include "support/process.h"

namespace corvath::testsupport {
namespace {

void SelfSignedCa(const std::string& dir, const std::string& name) {
  RunOpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt", "-days", "3", "-subj", "/CN=" + name,
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

KeyPair IssueFrom(const std::string& dir, const std::string& ca, const std::string& name,
                  const std::string& commonName, bool serverUse) {
  KeyPair pair{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  const std::string csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".ext";
  WriteFile(ext, serverUse ? "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                           : "extendedKeyUsage=clientAuth\n");
  RunOpenSsl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", pair.key,
           "-out", csr, "-subj", "/CN=" + commonName});
  RunOpenSsl({"x509", "-req", "-in", csr, "-CA", dir + "/" + ca + ".crt", "-CAkey", dir + "/" + ca + ".key",
           "-CAcreateserial", "-out", pair.cert, "-days", "3", "-extfile", ext});
  return pair;
}

}  // namespace

void RunOpenSsl(const std::vector<std::string>& args) {
  auto p = Process::Start("openssl", args);
  auto status = p->Wait(60s);
  // Wait gives an empty optional when the time runs out, and that also differs from 0, so a hung
  // openssl throws as well.
  if (status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + p->Stderr());
}

// Files are named after name alone, so reusing one such as "server" overwrites that pair.
KeyPair TestCertificates::Issue(const std::string& name, const std::string& commonName, bool serverUse) const {
  return IssueFrom(dir, "ca", name, commonName, serverUse);
}

TestCertificates MakeTestCertificates() {
  TestCertificates c;
  c.dir = MakeTempDir();
  SelfSignedCa(c.dir, "ca");
  SelfSignedCa(c.dir, "stranger-ca");
  c.caCert = c.dir + "/ca.crt";
  c.caKey = c.dir + "/ca.key";
  c.strangerCa = c.dir + "/stranger-ca.crt";
  c.server = IssueFrom(c.dir, "ca", "server", "localhost", true);
  c.client = IssueFrom(c.dir, "ca", "client", "client", false);
  c.stranger = IssueFrom(c.dir, "stranger-ca", "stranger", "stranger", false);
  return c;
}

}  // namespace corvath::testsupport
