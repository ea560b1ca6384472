#pragma once
// Certificates made by the tests: a private CA and server certificates it
// signs, self-signed ones, and ones for the wrong host or out of date.

#include <string>
#include <vector>

namespace zvk_testing::pki {

struct ServerCert {
  std::string cert_file;  // PEM
  std::string key_file;   // PEM
};

struct CertSpec {
  std::string common_name = "localhost";
  std::vector<std::string> dns = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1"};
  bool expired = false;
};

class TestCa {
 public:
  // Writes the CA's certificate to dir/<name>-ca.pem.
  TestCa(std::string dir, std::string name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_file() const { return ca_file_; }
  ServerCert issue(const std::string& file_stem, const CertSpec& spec) const;

 private:
  struct Impl;
  Impl* impl_;
  std::string dir_;
  std::string ca_file_;
};

ServerCert self_signed(const std::string& dir, const std::string& file_stem, const CertSpec& spec);

}  // namespace zvk_testing::pki
