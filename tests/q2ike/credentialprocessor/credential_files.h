// Certificates, bundles and keys made with the openssl command line once per test program, in a
// folder of their own: a CA and the certificates it issues through "openssl ca" with chosen
// validity times and extensions, a PKCS#7 bundle, SubjectPublicKeyInfo and PKCS#8 keys.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace credtest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command in the folder: its exit code and what it printed (both streams).
inline int Run(const std::string& folder, const std::string& command, std::string* output = nullptr) {
  std::string full = "cd '" + folder + "' && " + command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CredentialFiles {
 public:
  // Empty error text when everything was made.
  std::string Make() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-creds-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
    folder_ = pattern;
    std::ofstream(folder_ + "/ca.cnf") << kConfig;
    std::ofstream(folder_ + "/index.txt");
    std::ofstream(folder_ + "/serial") << "01\n";
    const char* steps[] = {
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out ca.key",
        "openssl req -new -x509 -sha1 -key ca.key -subj '/C=US/O=Acme/CN=Acme CA' -days 36500"
        " -addext 'basicConstraints=critical,CA:true' -addext 'keyUsage=keyCertSign,cRLSign' -out ca.pem",
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out gw.key",
        "openssl req -new -key gw.key -subj '/CN=request' -out gw.csr",
        "openssl pkey -in gw.key -pubout -outform DER -out gw.spki.der",
        "openssl pkcs8 -topk8 -nocrypt -in gw.key -outform DER -out gw.p8.der",
        "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.param",
        "openssl genpkey -paramfile dsa.param -out dsa.key",
        "openssl pkey -in dsa.key -pubout -outform DER -out dsa.spki.der",
        "openssl pkcs8 -topk8 -nocrypt -in dsa.key -outform DER -out dsa.p8.der",
        "openssl x509 -in ca.pem -outform DER -out ca.der",
    };
    for (const char* step : steps) {
      std::string output;
      if (Run(folder_, step, &output) != 0) return std::string(step) + ": " + output;
    }
    struct Issue {
      const char* name;
      const char* subject;
      const char* section;
      const char* start;
      const char* end;
      const char* md;
    } issues[] = {
        {"gw", "/C=US/O=Acme/CN=gw.example.net", "gw", "19690601000000Z", "20300101000000Z", "sha1"},
        {"peer2", "/CN=peer2", "plain", "20200101000000Z", "20600101000000Z", "sha1"},
        {"empty", "/", "plain", "20200101000000Z", "20600101000000Z", "sha1"},
        {"window", "/CN=window", "plain", "20200101000000Z", "20210101000000Z", "sha1"},
        {"md5", "/CN=md5", "plain", "20200101000000Z", "20600101000000Z", "md5"},
        {"sha256", "/CN=sha256", "plain", "20200101000000Z", "20600101000000Z", "sha256"},
        {"ekucrit", "/CN=ekucrit", "ekucrit", "20200101000000Z", "20600101000000Z", "sha1"},
        {"ekuike", "/CN=ekuike", "ekuike", "20200101000000Z", "20600101000000Z", "sha1"},
        {"ekuplain", "/CN=ekuplain", "ekuplain", "20200101000000Z", "20600101000000Z", "sha1"},
        {"policies", "/CN=policies", "policies", "20200101000000Z", "20600101000000Z", "sha1"},
        {"subca", "/CN=subca", "subca", "20200101000000Z", "20600101000000Z", "sha1"},
        {"pathlen0", "/CN=pathlen0", "pathlen0", "20200101000000Z", "20600101000000Z", "sha1"},
        {"encipher", "/CN=encipher", "encipher", "20200101000000Z", "20600101000000Z", "sha1"},
        {"sixteen", "/CN=sixteen", "sixteen", "20200101000000Z", "20600101000000Z", "sha1"},
    };
    for (const Issue& issue : issues) {
      std::string command = std::string("openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -notext") +
                            " -md " + issue.md + " -extensions " + issue.section + " -subj '" + issue.subject + "'" +
                            " -startdate " + issue.start + " -enddate " + issue.end + " -in gw.csr -out " + issue.name +
                            ".pem && openssl x509 -in " + issue.name + ".pem -outform DER -out " + issue.name + ".der";
      std::string output;
      if (Run(folder_, command, &output) != 0) return command + ": " + output;
    }
    std::string output;
    if (Run(folder_,
            "openssl crl2pkcs7 -nocrl -certfile ca.pem -certfile gw.pem -certfile peer2.pem -outform DER -out bundle.p7b",
            &output) != 0)
      return "crl2pkcs7: " + output;
    if (Run(folder_,
            "openssl ca -gencrl -config ca.cnf -cert ca.pem -keyfile ca.key -crldays 30 -out ca.crl && "
            "openssl crl2pkcs7 -in ca.crl -certfile gw.pem -certfile peer2.pem -outform DER -out withcrl.p7b",
            &output) != 0)
      return "bundle with CRL: " + output;
    return "";
  }

  void Remove() {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  Bytes Der(const std::string& name) const { return ReadFile(folder_ + "/" + name); }
  // What openssl prints for a command run in the folder.
  std::string Output(const std::string& command) const {
    std::string output;
    Run(folder_, command, &output);
    return output;
  }
  const std::string& Folder() const { return folder_; }

 private:
  static constexpr const char* kConfig = R"([ca]
default_ca = kv
[kv]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha1
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = optional
countryName = optional
organizationName = optional
[gw]
keyUsage = digitalSignature, keyEncipherment
subjectAltName = DNS:GW.EXAMPLE.NET, IP:10.1.2.3, email:admin@example.net
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[plain]
basicConstraints = CA:false
[ekucrit]
extendedKeyUsage = critical, serverAuth
[ekuike]
extendedKeyUsage = critical, serverAuth, 1.3.6.1.5.5.8.2.2
[ekuplain]
extendedKeyUsage = serverAuth
[policies]
certificatePolicies = critical, 1.2.3.4
[subca]
basicConstraints = critical, CA:true
keyUsage = keyCertSign
[pathlen0]
basicConstraints = critical, CA:true, pathlen:0
[encipher]
keyUsage = keyEncipherment
[sixteen]
subjectAltName = IP:a01:203::, DNS:host.test
)";
  std::string folder_;
};

}  // namespace credtest
