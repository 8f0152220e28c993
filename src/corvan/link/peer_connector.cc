#include "corvan/link/peer_connector.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <sstream>

#include "corvan/core/asio_cancel.h"
#include "corvan/core/asio_errors.h"
#include "corvan/core/base64.h"
#include "corvan/core/errors.h"
#include "corvan/core/json.h"
#include "corvan/core/tcp_keep_alive.h"
#include "corvan/identity/ephemeral_key.h"
#include "corvan/identity/protocol_labels.h"
#include "corvan/link/tls_pin.h"
#include "corvan/rpc/peer_records.h"
#include "corvan/rpc/rpc_message.h"

namespace corvan::link {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

constexpr std::string_view kChallengeMethod = "corvan.peer.challenge";
constexpr std::string_view kAuthMethod = "corvan.peer.auth";
constexpr std::string_view kNoChallenge = "the agent did not send a challenge";
// Ends with a separator because the peer's error code is appended; without a code the message
// stops there.
constexpr std::string_view kAuthFailed = "peer authentication failed: ";
constexpr std::string_view kSessionMismatch =
    "session id mismatch: the key agreement did not produce the same credentials";

using ConnectResult = std::pair<std::shared_ptr<TlsFrameTransport>, PeerSessionInfo>;

void MakeClientContext(ssl::context& context) { TlsPin::ConfigureClient(context.native_handle()); }

// Opens a socket that reaches IPv4 and IPv6 (IPv4 as mapped addresses), or an IPv4 socket where
// IPv6 is not available. True for the dual-mode socket.
bool OpenDualMode(tcp::socket& socket) {
  boost::system::error_code error;
  socket.open(tcp::v6(), error);
  if (!error) {
    socket.set_option(asio::ip::v6_only(false), error);
    if (!error) return true;
    // The socket must be closed before the IPv4 attempt, as opening one that is already open
    // fails.
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  socket.open(tcp::v4(), error);
  if (error) core::ThrowError(error);
  return false;
}

// Undoes the mapping that a dual-mode socket needs, so an IPv4 peer is reported with its plain
// IPv4 address.
asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Two lowercase digits per byte, high half first: 0xAF gives "af". The case matters, because the
// session id check compares this text exactly.
std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

asio::awaitable<void> ConnectTcpAsync(tcp::socket& socket, const std::string& host,
                                      std::uint16_t port, const core::CancelToken& token) {
  tcp::resolver resolver(socket.get_executor());
  auto [resolve_error, results] = co_await core::CancellableAsync(
      token, resolver.async_resolve(host, std::to_string(port), asio::deferred));
  if (resolve_error) core::ThrowError(resolve_error, token);
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    if (socket.is_open()) {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
    const bool dual = OpenDualMode(socket);
    tcp::endpoint target = entry.endpoint();
    if (dual && target.address().is_v4()) {
      target = tcp::endpoint(
          asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()), port);
    } else if (!dual && target.address().is_v6()) {
      if (!target.address().to_v6().is_v4_mapped()) {
        last = asio::error::address_family_not_supported;
        continue;
      }
      target = tcp::endpoint(Unmapped(target.address()), port);
    }
    socket.set_option(tcp::no_delay(true));
    PeerConnector::SetKeepAlive(socket);
    auto [connect_error] =
        co_await core::CancellableAsync(token, socket.async_connect(target, asio::deferred));
    if (!connect_error) co_return;
    last = connect_error;
  }
  core::ThrowError(last, token);
}

// The TLS handshake over the connected stream, trusting the peer's certificate only through
// `policy`. Server name indication carries host names only, never address literals.
asio::awaitable<void> HandshakeTlsAsync(TlsStream& stream, const std::string& host,
                                        const PinPolicy& policy, const core::CancelToken& token) {
  SSL* tls = stream.native_handle();
  boost::system::error_code not_an_address;
  (void)asio::ip::make_address(host, not_an_address);
  if (not_an_address && SSL_set_tlsext_host_name(tls, host.c_str()) != 1) {
    throw core::AuthenticationError("the TLS server name could not be set");
  }
  std::optional<PinAttachment> attachment;
  attachment.emplace(tls, policy);
  auto [handshake_error] = co_await core::CancellableAsync(
      token, stream.async_handshake(ssl::stream_base::client, asio::deferred));
  attachment.reset();
  if (handshake_error) {
    token.ThrowIfCancellationRequested();
    throw core::AuthenticationError("the TLS handshake with the peer failed: " +
                                    handshake_error.message());
  }
}

// The peer's challenge: the first frame, a Text frame holding the challenge request.
asio::awaitable<rpc::PeerChallengeParams> ReceiveChallengeAsync(TlsFrameTransport& transport,
                                                                const core::CancelToken& token) {
  const std::optional<rpc::RpcFrame> first = co_await transport.ReceiveAsync(token);
  if (!first || first->kind != rpc::FrameKind::Text) {
    throw core::InvalidOperation(std::string(kNoChallenge));
  }
  const boost::json::value first_json = core::ParseJsonText(first->data.AsText());
  if (first_json.is_null()) throw core::InvalidOperation(std::string(kNoChallenge));
  const auto challenge = core::FromJson<rpc::RpcMessage>(first_json);
  if (!challenge.method || *challenge.method != kChallengeMethod) {
    throw core::InvalidOperation(std::string(kNoChallenge));
  }
  if (!challenge.params) throw core::JsonError("the challenge has no params");
  auto params = core::FromJson<rpc::PeerChallengeParams>(*challenge.params);
  if (!params.nonce) throw core::FormatError("the challenge nonce is null");
  if (!params.ecdh_public_key) throw core::FormatError("the challenge key is null");
  co_return params;
}

// The peer's answer to the authentication request, which must confirm `credentials`.
void CheckAuthReply(const std::optional<rpc::RpcFrame>& reply_frame,
                    const identity::SessionCredentials& credentials) {
  std::optional<rpc::RpcMessage> reply;
  if (reply_frame && reply_frame->kind == rpc::FrameKind::Text) {
    reply = rpc::RpcMessage::Parse(reply_frame->data.Span());
  }
  if (!reply) throw core::InvalidOperation(std::string(kAuthFailed));
  if (reply->error) {
    const auto& data = reply->error->data;
    throw core::InvalidOperation(std::string(kAuthFailed) +
                                 (data && data->code ? *data->code : std::string()));
  }
  if (!reply->result) throw core::JsonError("the authentication reply has no result");
  const auto confirmed = core::FromJson<rpc::PeerAuthResult>(*reply->result);
  if (!confirmed.session_id || *confirmed.session_id != Hex(credentials.SessionId())) {
    throw core::InvalidOperation(std::string(kSessionMismatch));
  }
}

// The signed handshake over the TLS transport: the challenge, the agreement of the session key,
// the signed authentication request and the peer's confirmation of the session id.
asio::awaitable<identity::SessionCredentials> AuthenticateAsync(
    TlsFrameTransport& transport, const identity::NodeIdentity& identity,
    const std::string& peer_id, const std::optional<std::string>& version,
    const core::CancelToken& token) {
  const rpc::PeerChallengeParams params = co_await ReceiveChallengeAsync(transport, token);

  // Everything the peer sent is checked, and the key agreed, before anything is signed.
  const std::vector<std::uint8_t> salt = core::Base64::Decode(*params.nonce);
  const std::vector<std::uint8_t> peer_key = core::Base64::Decode(*params.ecdh_public_key);
  const identity::EphemeralKey ephemeral;
  const std::vector<std::uint8_t> own_key = ephemeral.PublicKeySpki();
  identity::SessionCredentials credentials =
      ephemeral.DeriveSession(peer_key, salt, own_key, peer_key);

  rpc::PeerAuthParams auth;
  auth.peer_id = peer_id;
  auth.ecdh_public_key = core::Base64::Encode(own_key);
  auth.signature = core::Base64::Encode(
      identity.Sign(identity::kHandshakePurpose,
                    {peer_id, *params.nonce, *auth.ecdh_public_key, *params.ecdh_public_key}));
  auth.version = version;
  rpc::RpcFrame request = rpc::RpcFrame::FromText(
      core::ToJson(rpc::RpcMessage::Request(1, std::string(kAuthMethod), auth)));
  co_await transport.SendAsync(std::move(request), token);

  // The first Text message after the request is the reply, whatever its id.
  CheckAuthReply(co_await transport.ReceiveAsync(token), credentials);
  co_return credentials;
}

asio::awaitable<std::optional<ConnectResult>> ConnectOnStrandAsync(
    asio::any_io_executor strand, std::string host, std::uint16_t port,
    std::vector<std::uint8_t> pin, const identity::NodeIdentity& identity, std::string peer_id,
    std::optional<std::string> version, std::uint32_t max_frame, core::ITimeSource& time,
    core::CancelToken caller) {
  const PinPolicy policy = PinPolicy::Pinned(std::move(pin));
  core::CancelSource bound;
  bound.CancelAfter(time, PeerConnector::kConnectBound, strand);
  core::CancelSource linked{caller, bound.Token()};
  const core::CancelToken token = linked.Token();

  ssl::context context(ssl::context::tls_client);
  MakeClientContext(context);
  auto stream = std::make_unique<TlsStream>(strand, context);
  std::shared_ptr<TlsFrameTransport> transport;
  std::exception_ptr failure;
  std::optional<ConnectResult> result;
  try {
    co_await ConnectTcpAsync(stream->next_layer(), host, port, token);
    const tcp::endpoint remote = stream->next_layer().remote_endpoint();
    co_await HandshakeTlsAsync(*stream, host, policy, token);
    transport = std::make_shared<TlsFrameTransport>(std::move(stream), max_frame);
    identity::SessionCredentials credentials =
        co_await AuthenticateAsync(*transport, identity, peer_id, version, token);
    result.emplace(
        transport,
        PeerSessionInfo{peer_id, std::move(credentials),
                        tcp::endpoint(Unmapped(remote.address()), remote.port()), std::nullopt});
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return result;

  if (transport) {
    co_await transport->DisposeAsync();
  } else if (stream) {
    boost::system::error_code ignored;
    stream->next_layer().close(ignored);
  }
  // Whatever a cancellation interrupted, it ends as a cancellation.
  if (caller.IsCancellationRequested()) throw core::OperationCanceled();
  if (bound.IsCancellationRequested()) {
    throw core::OperationCanceled("the connection to the peer did not complete within 10 s",
                                  failure);
  }
  std::rethrow_exception(core::TranslateException(failure));
}

}  // namespace

// The key stays out of this text because SessionCredentials prints it as redacted; a missing
// version prints as nothing.
std::string PeerSessionInfo::ToString() const {
  std::ostringstream address;
  address << remote;
  return "PeerSessionInfo { PeerId = " + peer_id + ", Credentials = " + credentials.ToString() +
         ", Remote = " + address.str() + ", Version = " + version.value_or(std::string()) + " }";
}

// CRYPTO_memcmp takes the same time wherever the keys differ, unlike an array comparison.
// SessionIdValue is left out, as it follows from the session id.
bool operator==(const PeerSessionInfo& a, const PeerSessionInfo& b) {
  return a.peer_id == b.peer_id && a.credentials.SessionId() == b.credentials.SessionId() &&
         CRYPTO_memcmp(a.credentials.Key().data(), b.credentials.Key().data(),
                       a.credentials.Key().size()) == 0 &&
         a.remote == b.remote && a.version == b.version;
}

asio::awaitable<ConnectResult> PeerConnector::ConnectAsync(
    std::string host, std::uint16_t port, std::vector<std::uint8_t> spki_pin,
    const identity::NodeIdentity& identity, std::string peer_id, std::optional<std::string> version,
    std::uint32_t max_frame_bytes, core::ITimeSource& time, core::CancelToken token) {
  // The connection's I/O objects live on a strand of their own.
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  // Strings, pin and token are moved into the coroutine, but `identity` and `time` stay
  // references, so both must live until the connection attempt ends.
  auto work = ConnectOnStrandAsync(strand, std::move(host), port, std::move(spki_pin), identity,
                                   std::move(peer_id), std::move(version), max_frame_bytes, time,
                                   std::move(token));
  std::optional<ConnectResult> result =
      co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
  // A normal return always carries a value, since each failure leaves ConnectOnStrandAsync as an
  // exception.
  co_return std::move(*result);
}

void PeerConnector::SetKeepAlive(tcp::socket& socket) noexcept {
  core::SetTcpKeepAlive(socket.native_handle(), std::chrono::seconds(15), std::chrono::seconds(5),
                        3);
}

bool PeerConnector::MatchesPin(const X509* certificate,
                               std::span<const std::uint8_t> pin) noexcept {
  return TlsPin::Matches(certificate, pin);
}

}  // namespace corvan::link
