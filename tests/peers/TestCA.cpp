/*
 * Creates P-256 keys and X.509 certificates through OpenSSL and leaves each pair on disk as PEM
 * files for tests of TLS peers. Each public entry runs the same path: NewKey, then MakeCert, then
 * Write. The constructor runs it for a self-signed CA and keeps that key and certificate in
 * memory, because Issue later signs leaf certificates with them; SelfSigned needs no CA at all. A
 * result that fails in Check leaves as a runtime_error, and the smart pointers release the OpenSSL
 * objects on the way out.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "peers/Peers.h"

namespace peers {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// The context tells OpenSSL which certificates the value refers to. The value "hash" is computed
// from the public key of cert, so that key must be set before this is called.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "certificate extension");
  // X509_add_ext stores a copy, so ext is still ours to free. The result is kept in a variable so
  // that the free comes before Check can throw.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  Check(added, "adding an extension");
}

// A certificate for `subjectKey` named `commonName`, signed by `issuerKey`
// (with `issuer`'s name; null: by itself). `names` are its subjectAltName
// entries, none for a CA.
CertPtr MakeCert(EVP_PKEY* subjectKey, const std::string& commonName, bool ca, const std::string& names, int fromDays,
                 int toDays, X509* issuer, EVP_PKEY* issuerKey) {
  // Shared by all certificates of the process and atomic, so certificates made on several threads
  // still get different serial numbers under one issuer.
  static std::atomic<long> serial{1000};
  CertPtr cert(X509_new());
  Check(cert != nullptr, "new certificate");
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
  // below.
  Check(X509_set_version(c, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Both limits are offsets in days from now. A fromDays of -1 becomes -86400 seconds, so the
  // certificate is valid since yesterday.
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(fromDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(toDays) * 86400);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kivra tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // The name is copied here, so for a self-signed certificate the subject must be filled in before
  // this line.
  Check(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  Check(X509_set_pubkey(c, subjectKey) == 1, "public key");
  X509* signer = issuer ? issuer : c;
  if (ca) {
    AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(c, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(c, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(c, signer, NID_subject_alt_name, names);
  }
  AddExtension(c, signer, NID_subject_key_identifier, "hash");
  // The signature covers all fields and extensions, so nothing may change after it. X509_sign
  // returns the signature's length, hence the comparison with 0.
  Check(X509_sign(c, issuerKey ? issuerKey : subjectKey, EVP_sha256()) > 0, "signing");
  return cert;
}

// dir and stem are joined as they are, so dir must end with a slash: "/t/" and "a" give "/t/a.crt"
// and "/t/a.key". The key is written without encryption.
TlsFiles Write(const std::string& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
  TlsFiles files{dir + stem + ".crt", dir + stem + ".key"};
  FILE* f = std::fopen(files.CertFile.c_str(), "w");
  Check(f != nullptr, "creating the certificate file");
  const bool certOk = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  f = std::fopen(files.KeyFile.c_str(), "w");
  Check(f != nullptr, "creating the key file");
  const bool keyOk = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(certOk && keyOk, "writing PEM files");
  return files;
}

}  // namespace

struct TestCA::Key {
  KeyPtr key;
  CertPtr cert;
};

TestCA::TestCA(const std::string& dir, const std::string& stem) : FDir(dir), FKey(std::make_unique<Key>()) {
  FKey->key = NewKey();
  FKey->cert = MakeCert(FKey->key.get(), "Kivra test CA " + stem, true, "", -1, 3650, nullptr, nullptr);
  FFiles = Write(FDir, stem, FKey->cert.get(), FKey->key.get());
}

// Defaulted here because destroying the owned Key needs its complete type, which is defined above.
TestCA::~TestCA() = default;

TlsFiles TestCA::Issue(const std::string& stem, const std::string& names, int fromDays, int toDays) const {
  KeyPtr key = NewKey();
  CertPtr cert = MakeCert(key.get(), stem, false, names, fromDays, toDays, FKey->cert.get(), FKey->key.get());
  return Write(FDir, stem, cert.get(), key.get());
}

TlsFiles TestCA::SelfSigned(const std::string& dir, const std::string& stem, const std::string& names) {
  KeyPtr key = NewKey();
  CertPtr cert = MakeCert(key.get(), stem, false, names, -1, 30, nullptr, nullptr);
  return Write(dir, stem, cert.get(), key.get());
}

}  // namespace peers
