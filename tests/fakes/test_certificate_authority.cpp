/*
 * Builds X.509 certificates in memory with OpenSSL. The constructor makes a key and a self-signed
 * authority certificate, and both stay in Keys until the destructor; issuing a server certificate
 * makes a new key and signs with the authority's. Both paths follow the same order:
 * new_certificate() fills the basic fields, the issuer and extensions follow, and signing comes
 * last because the signature covers all of them. Results leave as PEM text.
 */
#include "fakes/test_certificate_authority.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace kestrel::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate authority: ") + what + " failed");
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

// The memory BIO owns the bytes, which carry no terminating zero, so they are copied by length
// before BIO_free().
std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "certificate encoding");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so a TLS context can load it
  // without a password callback.
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key encoding");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets OpenSSL derive values from the certificates: "hash" digests the subject's
  // public key, so the key must be set before this call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  // X509_add_ext() stores a copy, so the extension is still ours to free; -1 appends it at the
  // end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_certificate(EVP_PKEY* key, const std::string& common_name) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within 16 bytes, since a positive number with that
  // bit set needs a leading zero byte. A first byte of 0x9C becomes 0x1C.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

}  // namespace

struct TestCertificateAuthority::Keys {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& name) : keys_(new Keys) {
  keys_->key = new_key();
  keys_->certificate = new_certificate(keys_->key, name);
  // Issuer equal to subject, signed with its own key, makes this a self-signed root.
  X509_set_issuer_name(keys_->certificate, X509_get_subject_name(keys_->certificate));
  add_extension(keys_->certificate, keys_->certificate, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(keys_->certificate, keys_->certificate, NID_key_usage,
                "critical,keyCertSign,cRLSign");
  add_extension(keys_->certificate, keys_->certificate, NID_subject_key_identifier, "hash");
  check(X509_sign(keys_->certificate, keys_->key, EVP_sha256()) > 0, "authority signature");
  certificate_pem_ = to_pem(keys_->certificate);
}

TestCertificateAuthority::~TestCertificateAuthority() {
  X509_free(keys_->certificate);
  EVP_PKEY_free(keys_->key);
  delete keys_;
}

PemKeyPair TestCertificateAuthority::issue_server_certificate(
    const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const {
  EVP_PKEY* key = new_key();
  X509* cert = new_certificate(key, dns_names.empty() ? "server" : dns_names.front());
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->certificate));
  std::string alt_names;
  for (const auto& dns : dns_names) alt_names += (alt_names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "" : ",") + ("IP:" + ip);
  add_extension(cert, keys_->certificate, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, keys_->certificate, NID_key_usage, "critical,digitalSignature");
  add_extension(cert, keys_->certificate, NID_ext_key_usage, "serverAuth");
  if (!alt_names.empty()) add_extension(cert, keys_->certificate, NID_subject_alt_name, alt_names);
  check(X509_sign(cert, keys_->key, EVP_sha256()) > 0, "server signature");
  PemKeyPair out{to_pem(cert), key_to_pem(key)};
  X509_free(cert);
  // The certificate held its own reference to the key; this drops the one from new_key().
  EVP_PKEY_free(key);
  return out;
}

void TestCertificateAuthority::write_certificate_file(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << certificate_pem_;
  check(static_cast<bool>(out), "writing the authority's certificate");
}

}  // namespace kestrel::testing
