// Loopback TLS for tests: keys and certificates made at test time (self-signed, expired, for
// another name, issued by a test authority), a listener that runs the server side of the TLS
// handshake, and connected client/server stream pairs.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvan/core/io_pool.h"
#include "corvan/link/tls_frame_transport.h"
#include "support/identity/test_keys.h"

namespace corvan::link::testing {

using identity::testing::Pkey;
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

Pkey GenerateP256Key();

struct CertificateOptions {
  std::string common_name = "agent.test";
  // Validity relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  bool is_authority = false;
};

// A certificate for `subject_key`, signed by `issuer_key` under `issuer` (self-signed when
// `issuer` is null, then `issuer_key` must be `subject_key`).
X509Ptr MakeCertificate(EVP_PKEY* subject_key, EVP_PKEY* issuer_key, X509* issuer,
                        const CertificateOptions& options = {});

// The 32-byte pin of a certificate's key.
std::vector<std::uint8_t> PinOf(const X509* certificate);

// A key with its self-signed certificate.
struct TestIdentity {
  Pkey key;
  X509Ptr certificate;
  std::vector<std::uint8_t> Pin() const { return PinOf(certificate.get()); }
};
TestIdentity MakeSelfSigned(const CertificateOptions& options = {});

// The PKCS#8 DER of a key, as a node's configuration holds it.
std::vector<std::uint8_t> Pkcs8Of(EVP_PKEY* key);

// A TLS server context presenting `leaf` for `key`, followed by `chain` (intermediates).
std::shared_ptr<boost::asio::ssl::context> MakeServerContext(EVP_PKEY* key, X509* leaf,
                                                             std::span<X509* const> chain = {});

// A TLS listener on a loopback address and port 0.
class TlsTestServer {
 public:
  TlsTestServer(boost::asio::any_io_executor executor, const boost::asio::ip::address& address,
                std::shared_ptr<boost::asio::ssl::context> context);

  std::uint16_t Port() const { return port_; }
  boost::asio::ip::tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }

  // Accepts one connection onto a new strand and runs the server handshake. Nothing when the
  // handshake failed (the client refused the certificate).
  boost::asio::awaitable<std::unique_ptr<TlsStream>> AcceptAsync();
  // Accepts one connection without TLS.
  boost::asio::awaitable<boost::asio::ip::tcp::socket> AcceptTcpAsync();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
};

// A client and a server stream over loopback, both handshaken, each on its own strand of `pool`.
// The client does not check the certificate.
struct TlsPair {
  std::unique_ptr<TlsStream> client;
  std::unique_ptr<TlsStream> server;
};
TlsPair MakeTlsPair(core::IoPool& pool);

// Runs `work` on `executor` and blocks the test thread for its result.
template <class T>
T RunOnExecutor(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work);

// Writes raw bytes to a stream (on its strand), bypassing any framing.
void WriteRaw(TlsStream& stream, std::span<const std::uint8_t> bytes);
// Reads exactly `size` raw bytes from a stream; fewer when the stream ended first.
std::vector<std::uint8_t> ReadRaw(TlsStream& stream, std::size_t size);
// Closes a stream's socket on its strand.
void CloseRaw(TlsStream& stream);

}  // namespace corvan::link::testing

#include "corvan/core/task.h"

template <class T>
T corvan::link::testing::RunOnExecutor(const boost::asio::any_io_executor& executor,
                                       boost::asio::awaitable<T> work) {
  return core::Spawn(executor, std::move(work)).Get();
}
