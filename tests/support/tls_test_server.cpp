#include "tests/support/tls_test_server.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/rng.hpp"
#include "net/base64.hpp"
#include "net/tls/hybrid_provider.hpp"

namespace qv::test {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct BioDeleter {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct ExtensionDeleter {
  void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionDeleter>;

constexpr long kValiditySeconds = 24 * 60 * 60;
constexpr long kClockSkewSeconds = 60 * 60;
constexpr std::size_t kSerialBytes = 16;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

Pkey make_key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  const Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  require(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

// An unsigned certificate for `key` named `common_name`, issued by `issuer`
// (itself when there is none).
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  require(cert != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1, "certificate");

  std::array<std::uint8_t, kSerialBytes> serial{};
  fill_random(serial);
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  require(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
          "serial number");
  BN_free(bn);

  require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kClockSkewSeconds) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) != nullptr,
          "validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                     -1, -1, 0) == 1,
          "subject");
  X509* signer = issuer != nullptr ? issuer : cert.get();
  require(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  require(X509_set_pubkey(cert.get(), key) == 1, "public key");
  return cert;
}

std::string subject_alt_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    in_addr v4{};
    const bool is_ip = inet_pton(AF_INET, n.c_str(), &v4) == 1;
    if (!out.empty()) out += ',';
    out += (is_ip ? "IP:" : "DNS:") + n;
  }
  return out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string to_pem(X509* cert) {
  const Bio bio(BIO_new(BIO_s_mem()));
  require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  return bio_text(bio.get());
}

// The server's connections as they come and go. httplib keeps an idle
// connection open for the keep-alive time even after stop(), so a client that
// outlives the server would hold every stop up for seconds; stop() shuts the
// open connections down instead. A connection is known from its handshake to
// the moment its TLS object is freed, which httplib does before it closes the
// socket, so no socket number here can belong to anything else.
struct Connections {
  std::atomic<std::size_t> begun{0};
  std::atomic<std::size_t> resumed{0};
  std::mutex mutex;
  std::map<const SSL*, int> open;  // TLS object to socket

  void shut_all() {
    const std::scoped_lock lock(mutex);
    for (const auto& [ssl, fd] : open) ::shutdown(fd, SHUT_RDWR);
  }
};

void forget_connection(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) noexcept;

// The slots of the server's TLS context and of each connection that point at
// the server's record of its connections.
int context_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  require(index >= 0, "context slot");
  return index;
}
int connection_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &forget_connection);
  require(index >= 0, "connection slot");
  return index;
}

// Runs while OpenSSL frees a connection's TLS object; ptr is what the
// handshake stored in the connection's slot, if it got that far.
void forget_connection(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*) noexcept {
  auto* connections = static_cast<Connections*>(ptr);
  if (connections == nullptr) return;
  const std::scoped_lock lock(connections->mutex);
  connections->open.erase(static_cast<const SSL*>(parent));
}

void watch_connections(const SSL* ssl, int where, int) noexcept {
  if ((where & (SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE)) == 0) return;
  auto* connections =
      static_cast<Connections*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_index()));
  if (connections == nullptr) return;
  SSL* handle = const_cast<SSL*>(ssl);  // OpenSSL's setters take a non-const handle
  // TLS 1.3 signals a start only for a connection's first handshake.
  if ((where & SSL_CB_HANDSHAKE_START) != 0) {
    ++connections->begun;
    const std::scoped_lock lock(connections->mutex);
    if (SSL_set_ex_data(handle, connection_index(), connections) == 1) {
      connections->open[ssl] = SSL_get_fd(ssl);
    }
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0 && SSL_session_reused(handle) == 1) {
    ++connections->resumed;
  }
}

}  // namespace

struct TlsTestServer::Impl {
  Pkey ca_key;
  Cert ca_cert;
  Pkey server_key;
  Cert server_cert;
  Connections connections;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
};

TlsTestServer::TlsTestServer(TlsTestServerOptions options) : impl_(std::make_unique<Impl>()) {
  // The server's TLS context must see the hybrid group when it is made.
  net::tls::install_hybrid_provider();

  impl_->ca_key = make_key();
  impl_->ca_cert = make_cert(impl_->ca_key.get(), "Test CA", nullptr);
  add_extension(impl_->ca_cert.get(), impl_->ca_cert.get(), NID_basic_constraints,
                "critical,CA:TRUE");
  add_extension(impl_->ca_cert.get(), impl_->ca_cert.get(), NID_key_usage,
                "critical,keyCertSign,cRLSign");
  add_extension(impl_->ca_cert.get(), impl_->ca_cert.get(), NID_subject_key_identifier, "hash");
  require(X509_sign(impl_->ca_cert.get(), impl_->ca_key.get(), EVP_sha256()) > 0, "CA signature");

  impl_->server_key = make_key();
  impl_->server_cert = make_cert(impl_->server_key.get(), "Test server", impl_->ca_cert.get());
  X509* cert = impl_->server_cert.get();
  add_extension(cert, impl_->ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, impl_->ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert, impl_->ca_cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert, impl_->ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!options.cert_names.empty()) {
    add_extension(cert, impl_->ca_cert.get(), NID_subject_alt_name,
                  subject_alt_names(options.cert_names));
  }
  require(X509_sign(cert, impl_->ca_key.get(), EVP_sha256()) > 0, "server signature");
  ca_pem_ = to_pem(impl_->ca_cert.get());

  Impl* impl = impl_.get();
  impl_->server = std::make_unique<httplib::SSLServer>([impl, &options](SSL_CTX& ctx) {
    SSL_CTX_set_info_callback(&ctx, &watch_connections);
    return SSL_CTX_set_ex_data(&ctx, context_index(), &impl->connections) == 1 &&
           SSL_CTX_use_certificate(&ctx, impl->server_cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, impl->server_key.get()) == 1 &&
           SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(&ctx, options.max_tls_version) == 1 &&
           SSL_CTX_set1_groups_list(&ctx, options.groups.c_str()) == 1;
  });
  require(impl_->server->is_valid(), "TLS context");
  // Without it, small writes wait on delayed acknowledgements (tens of ms).
  impl_->server->set_tcp_nodelay(true);
  impl_->server->set_keep_alive_max_count(options.keep_alive_requests);
  impl_->server->set_keep_alive_timeout(options.keep_alive_seconds);
}

TlsTestServer::~TlsTestServer() { stop(); }

httplib::Server& TlsTestServer::routes() { return *impl_->server; }

SSL_CTX* TlsTestServer::ssl_context() { return impl_->server->ssl_context(); }

void TlsTestServer::start() {
  // bind_to_any_port also listens, so connections wait in the backlog even
  // before the serving thread reaches accept().
  const int port = impl_->server->bind_to_any_port("127.0.0.1");
  require(port > 0, "bind");
  port_ = static_cast<std::uint16_t>(port);
  serve();
}

void TlsTestServer::restart() {
  require(port_ != 0 && !impl_->thread.joinable(), "restart before start or while running");
  require(impl_->server->bind_to_port("127.0.0.1", port_), "bind again");
  serve();
}

void TlsTestServer::serve() {
  impl_->thread = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
  // A stop() before the serving loop has begun would be lost and leave the
  // thread running, so start() returns only once the loop is up.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TlsTestServer::stop() {
  if (impl_->thread.joinable()) {
    impl_->server->stop();
    impl_->connections.shut_all();
    impl_->thread.join();
  }
}

std::string TlsTestServer::server_cert_pem() const { return to_pem(impl_->server_cert.get()); }

std::string TlsTestServer::server_key_pem() const {
  const Bio bio(BIO_new(BIO_s_mem()));
  require(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), impl_->server_key.get(), nullptr,
                                                     nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
  return bio_text(bio.get());
}

std::string TlsTestServer::server_spki_sha256_base64() const {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(impl_->server_key.get(), &der);
  require(length > 0, "public key encoding");
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  const bool hashed = EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), nullptr,
                                 EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  require(hashed, "public key digest");
  return net::base64_encode(digest);
}

std::size_t TlsTestServer::handshakes() const { return impl_->connections.begun.load(); }
std::size_t TlsTestServer::resumed_handshakes() const { return impl_->connections.resumed.load(); }
void TlsTestServer::drop_open_connections() { impl_->connections.shut_all(); }

std::size_t TlsTestServer::open_connections() const {
  const std::scoped_lock lock(impl_->connections.mutex);
  return impl_->connections.open.size();
}

std::string TlsTestServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

net::HttpsTestHooks TlsTestServer::client_hooks() const {
  net::HttpsTestHooks hooks;
  hooks.extra_root_pem = ca_pem_;
  // A limit that only ends a hang: on a busy machine a reply of tens of
  // megabytes takes longer than the program's own limit. Tests of the limit
  // set their own.
  hooks.time_limit = std::chrono::minutes(5);
  return hooks;
}

std::string TlsTestServer::negotiated_group(const httplib::Request& request) {
  // OpenSSL's accessors take a non-const handle but only read it.
  SSL* ssl = const_cast<SSL*>(request.ssl);
  if (ssl == nullptr) return "";
  const int group = static_cast<int>(SSL_get_negotiated_group(ssl));
  if (group == 0) return "";
  const char* name = SSL_group_to_name(ssl, group);
  return name != nullptr ? name : "";
}

void TlsTestServer::drop_connection(const httplib::Request& request) {
  SSL* ssl = const_cast<SSL*>(request.ssl);
  if (ssl == nullptr) return;
  ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
}

}  // namespace qv::test
