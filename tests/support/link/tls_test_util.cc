/*
 * Builds the TLS pieces a test needs, from key to connected streams. MakeCertificate signs a key
 * into a certificate, MakeServerContext loads both into a context, and TlsTestServer listens with
 * that context and hands out handshaken streams. MakeTlsPair runs the whole chain and connects its
 * own client. Work on a stream is spawned on the stream's strand. MakeTlsPair and the raw helpers
 * block their caller through RunOnExecutor, so call them from a test thread and not from that
 * strand.
 */
#include "support/link/tls_test_util.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "corvan/identity/node_identity.h"

namespace corvan::link::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS setup failed: ") + what);
}

}  // namespace

Pkey GenerateP256Key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// Every field and extension must be in place before X509_sign, because the signature covers the
// encoded contents.
X509Ptr MakeCertificate(EVP_PKEY* subject_key, EVP_PKEY* issuer_key, X509* issuer,
                        const CertificateOptions& options) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Shared by all calls in the process, so successive certificates get serials 1, 2, 3 and stay
  // distinct under one issuer name.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Both offsets are seconds from now: the defaults give -3600 and 86400. A negative not_after
  // makes a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(options.not_after.count()));
  Check(X509_set_pubkey(cert.get(), subject_key) == 1, "set_pubkey");
  // Points into the certificate, which keeps ownership, so the entry added next lands in the
  // subject directly and nothing is freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()),
                             -1, -1, 0);
  // Copies the name, so for a self-signed certificate the common name must have been added first.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                          options.is_authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  Check(ext != nullptr, "basic constraints");
  // X509_add_ext stores a copy, which is why ext is freed right after; -1 appends it.
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  // X509_sign returns the signature's length, or 0 on failure, hence the test for a positive
  // value.
  Check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

// The digest is taken over the public key info, so two certificates for the same key share a pin.
std::vector<std::uint8_t> PinOf(const X509* certificate) {
  const auto digest = identity::NodeIdentity::SpkiSha256(certificate);
  return {digest.begin(), digest.end()};
}

TestIdentity MakeSelfSigned(const CertificateOptions& options) {
  TestIdentity id;
  id.key = GenerateP256Key();
  id.certificate = MakeCertificate(id.key.get(), id.key.get(), nullptr, options);
  return id;
}

std::vector<std::uint8_t> Pkcs8Of(EVP_PKEY* key) { return identity::testing::Pkcs8(key); }

std::shared_ptr<ssl::context> MakeServerContext(EVP_PKEY* key, X509* leaf,
                                                std::span<X509* const> chain) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // The certificate goes in before the key: OpenSSL then checks the key against it, and a
  // mismatched pair fails in the next step instead of during a handshake.
  Check(SSL_CTX_use_certificate(native, leaf) == 1, "use_certificate");
  Check(SSL_CTX_use_PrivateKey(native, key) == 1, "use_PrivateKey");
  for (X509* extra : chain) {
    // add1 takes its own reference, so the caller keeps ownership of the chain's certificates.
    Check(SSL_CTX_add1_chain_cert(native, extra) == 1, "add chain certificate");
  }
  return context;
}

// The acceptor is bound and listening once constructed, so a client can connect before an accept
// is pending. port_ is initialised last because the system picks the port at bind time.
TlsTestServer::TlsTestServer(asio::any_io_executor executor, const asio::ip::address& address,
                             std::shared_ptr<ssl::context> context)
    : executor_(std::move(executor)),
      context_(std::move(context)),
      acceptor_(executor_, tcp::endpoint(address, 0)),
      port_(acceptor_.local_endpoint().port()) {}

asio::awaitable<tcp::socket> TlsTestServer::AcceptTcpAsync() {
  tcp::socket socket(asio::make_strand(executor_));
  co_await acceptor_.async_accept(socket, asio::use_awaitable);
  co_return socket;
}

asio::awaitable<std::unique_ptr<TlsStream>> TlsTestServer::AcceptAsync() {
  auto stream = std::make_unique<TlsStream>(asio::make_strand(executor_), *context_);
  co_await acceptor_.async_accept(stream->lowest_layer(), asio::use_awaitable);
  // Takes the stream as a parameter and captures nothing: parameters live in the coroutine frame,
  // while captures would live in the lambda object.
  auto handshake = [](TlsStream& s) -> asio::awaitable<boost::system::error_code> {
    // as_tuple turns a failed handshake into a value, which becomes the null result below. A
    // failed accept still throws.
    auto [error] =
        co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    co_return error;
  };
  auto work = handshake(*stream);
  // The caller may run on another executor, so the handshake is spawned on the stream's own strand
  // and awaited from here.
  const boost::system::error_code error =
      co_await asio::co_spawn(stream->get_executor(), std::move(work), asio::use_awaitable);
  if (error) co_return nullptr;
  co_return stream;
}

TlsPair MakeTlsPair(core::IoPool& pool) {
  TestIdentity server_identity = MakeSelfSigned();
  auto server_context =
      MakeServerContext(server_identity.key.get(), server_identity.certificate.get());
  TlsTestServer server(pool.GetExecutor(), asio::ip::make_address("127.0.0.1"), server_context);
  std::unique_ptr<TlsStream> accepted_stream;
  auto accept = [](TlsTestServer& s, std::unique_ptr<TlsStream>& out) -> asio::awaitable<void> {
    out = co_await s.AcceptAsync();
  };
  // Spawned before the client connects, because the client's handshake cannot finish until the
  // server side answers.
  auto accepted = core::Spawn(pool.GetExecutor(), accept(server, accepted_stream));

  ssl::context client_context(ssl::context::tls_client);
  client_context.set_verify_mode(ssl::verify_none);
  auto client = std::make_unique<TlsStream>(pool.MakeStrand(), client_context);
  auto connect = [](TlsStream& s, tcp::endpoint endpoint) -> asio::awaitable<void> {
    co_await s.lowest_layer().async_connect(endpoint, asio::use_awaitable);
    co_await s.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  };
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.Port());
  RunOnExecutor(client->get_executor(), connect(*client, endpoint));
  // Waits for the accept coroutine, which writes accepted_stream through a reference; the stream
  // must not be read before this.
  accepted.Get();
  TlsPair pair{std::move(client), std::move(accepted_stream)};
  Check(pair.server != nullptr, "server handshake");
  return pair;
}

// The bytes are only borrowed; blocking until the write is done keeps them valid throughout.
void WriteRaw(TlsStream& stream, std::span<const std::uint8_t> bytes) {
  auto work = [](TlsStream& s, std::span<const std::uint8_t> b) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(b.data(), b.size()), asio::use_awaitable);
  };
  RunOnExecutor(stream.get_executor(), work(stream, bytes));
}

std::vector<std::uint8_t> ReadRaw(TlsStream& stream, std::size_t size) {
  auto work = [](TlsStream& s, std::size_t n) -> asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> out(n);
    auto [error, got] =
        co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    (void)error;
    // An error only shortens the result: asking for 10 bytes when the peer sends 4 and closes
    // returns those 4.
    out.resize(got);
    co_return out;
  };
  return RunOnExecutor(stream.get_executor(), work(stream, size));
}

void CloseRaw(TlsStream& stream) {
  auto work = [](TlsStream& s) -> asio::awaitable<void> {
    boost::system::error_code ignored;
    // Closes the TCP socket without a TLS shutdown, so the peer sees the stream cut off with no
    // close_notify.
    s.lowest_layer().close(ignored);
    co_return;
  };
  RunOnExecutor(stream.get_executor(), work(stream));
}

}  // namespace corvan::link::testing
