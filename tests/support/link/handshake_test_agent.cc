/*
 * Plays the agent's side of the peer handshake against a probe under test, with scripted
 * deviations, and records what the probe did. Serve runs ServeAsync on the pool, which accepts one
 * TLS connection, notes its details and hands the framed transport to AnswerHandshakeAsync. That
 * sends a challenge, reads the probe's auth message, checks its signature, derives the session
 * credentials and answers as the script says. The HandshakeEnd it returns tells ServeAsync how to
 * judge whether the probe closed the connection, and the filled AgentRecord is the task's result.
 */
#include "support/link/handshake_test_agent.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/json/serialize.hpp>
#include <cctype>

#include "corvan/core/base64.h"
#include "corvan/core/json_record.h"
#include "corvan/identity/ephemeral_key.h"
#include "corvan/identity/node_identity.h"
#include "corvan/identity/protocol_labels.h"
#include "corvan/rpc/peer_records.h"

namespace corvan::link::testing {

namespace asio = boost::asio;

// Adapts the spans to the test key helper and fixes each half of the signature at 32 bytes, so
// anything but 64 bytes is false. The key helper throws on bytes it cannot import; here that
// counts as a failed check.
bool VerifyP1363(std::span<const std::uint8_t> spki, std::string_view text,
                 std::span<const std::uint8_t> signature) {
  try {
    return identity::testing::VerifyP1363({spki.begin(), spki.end()}, std::string(text),
                                          {signature.begin(), signature.end()}, 32);
  } catch (const std::runtime_error&) {
    return false;  // not a key at all
  }
}

// `tls_done_` is taken from `tls_promise_`, so the promise must be declared before it in the
// class. Sharing the future lets more than one waiter use it.
HandshakeTestAgent::HandshakeTestAgent(core::IoPool& pool, const asio::ip::address& address,
                                       std::shared_ptr<asio::ssl::context> context,
                                       std::string probe_id,
                                       std::vector<std::uint8_t> probe_public_spki)
    : pool_(pool),
      server_(pool.GetExecutor(), address, std::move(context)),
      probe_id_(std::move(probe_id)),
      probe_public_spki_(std::move(probe_public_spki)),
      tls_done_(tls_promise_.get_future().share()) {}

// The coroutine uses the agent's members, so the agent must outlive the returned task. One call
// per agent: the promise inside can be fulfilled just once, and a second set_value would throw.
core::Task<AgentRecord> HandshakeTestAgent::Serve(AgentScript script) {
  return core::Spawn(pool_.GetExecutor(), ServeAsync(std::move(script)));
}

asio::awaitable<AgentRecord> HandshakeTestAgent::ServeAsync(AgentScript script) {
  AgentRecord record;
  std::unique_ptr<TlsStream> stream = co_await server_.AcceptAsync();
  // Fulfilled before the stream is checked, so a waiter is released after a failed accept as well;
  // `tls_completed` tells the two apart.
  tls_promise_.set_value();
  if (!stream) co_return record;
  record.tls_completed = true;
  // Null when the client sent no server name; the record's field then keeps its initial value.
  // These details are read here because the stream is moved into the transport below.
  if (const char* name = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name)) {
    record.server_name = name;
  }
  record.tls_version = SSL_get_version(stream->native_handle());
  auto transport =
      std::make_shared<TlsFrameTransport>(std::move(stream), TlsFrameTransport::kDefaultMaxFrame);
  const HandshakeEnd end =
      co_await AnswerHandshakeAsync(*transport, script, probe_id_, probe_public_spki_, record);
  // The transport was already disposed of in this case.
  if (end == HandshakeEnd::Closed) co_return record;
  if (end == HandshakeEnd::Replied) {
    // After a reply the probe has nothing more to send that is expected here, so a missing frame
    // is taken as its closing the connection and a received one as the opposite.
    std::optional<rpc::RpcFrame> frame = co_await transport->ReceiveAsync({});
    record.closed_by_probe = !frame.has_value();
  } else {
    // No auth frame means the probe ended the connection first; an unreadable one means it was
    // still talking.
    record.closed_by_probe = end == HandshakeEnd::NoAuth;
  }
  co_await transport->DisposeAsync();
  co_return record;
}

// Fills `record` as it goes, so what was learnt before an early end is kept.
asio::awaitable<HandshakeEnd> AnswerHandshakeAsync(TlsFrameTransport& transport,
                                                   const AgentScript& script,
                                                   const std::string& probe_id,
                                                   std::span<const std::uint8_t> probe_public_spki,
                                                   AgentRecord& record) {
  std::vector<std::uint8_t> nonce(16);
  RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
  const identity::EphemeralKey key;
  const std::vector<std::uint8_t> own_spki = key.PublicKeySpki();
  boost::json::object params;
  params["nonce"] = core::Base64::Encode(nonce);
  params["ecdh_pub"] = core::Base64::Encode(own_spki);
  // Edits come before the texts are read back below, so the signature is checked against the
  // altered values. A member that was removed or is not a string counts as empty text.
  if (script.edit_params) script.edit_params(params);
  // The texts the probe must sign are the ones that travel.
  auto text_of = [&params](const char* name) {
    const auto* member = params.if_contains(name);
    return member && member->is_string() ? std::string(member->get_string()) : std::string();
  };
  const std::string nonce_text = text_of("nonce");
  const std::string own_text = text_of("ecdh_pub");

  // A silent agent sends nothing but still waits for a frame below. A scripted first frame
  // replaces the whole challenge, while the expected texts still come from `params`.
  if (!script.silent) {
    if (script.first_frame) {
      rpc::RpcFrame frame = rpc::RpcFrame::FromText(*script.first_frame);
      if (script.first_frame_binary) frame.kind = rpc::FrameKind::Binary;
      co_await transport.SendAsync(std::move(frame), {});
    } else {
      rpc::RpcMessage challenge;
      challenge.id = script.challenge_id;
      challenge.method = "corvan.peer.challenge";
      challenge.params = boost::json::value(params);
      rpc::RpcFrame frame = rpc::RpcFrame::FromText(core::ToJson(challenge));
      co_await transport.SendAsync(std::move(frame), {});
    }
  }

  std::optional<rpc::RpcFrame> frame = co_await transport.ReceiveAsync({});
  if (frame) {
    // The raw text is kept before parsing, so a test can inspect a message that does not parse.
    record.auth_text = std::string(frame->data.AsText());
    record.auth = rpc::RpcMessage::Parse(frame->data.Span());
  }
  if (record.auth && record.auth->params) {
    const auto auth = core::FromJson<rpc::PeerAuthParams>(*record.auth->params);
    const std::string probe_ecdh = auth.ecdh_public_key.value_or("");
    const std::string signing_text = identity::NodeIdentity::SigningText(
        identity::kHandshakePurpose, {probe_id, nonce_text, probe_ecdh, own_text});
    // The peer id must match as well; a wrong one fails without the signature being looked at.
    record.signature_valid =
        auth.peer_id == probe_id && VerifyP1363(probe_public_spki, signing_text,
                                                core::Base64::Decode(auth.signature.value_or("")));
    const std::vector<std::uint8_t> probe_spki = core::Base64::Decode(probe_ecdh);
    // The signature covers the nonce's Base64 text, but the derivation salt is its decoded bytes.
    // Credentials are derived before the verdict is used, so they are recorded for a bad signature
    // too.
    const std::vector<std::uint8_t> salt = core::Base64::Decode(nonce_text);
    // The probe's key comes first in the derivation on both sides.
    record.credentials = key.DeriveSession(probe_spki, salt, probe_spki, own_spki);

    std::string hex;
    // High half first: the byte 0xAF becomes "af".
    for (std::uint8_t b : record.credentials->SessionId()) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex.push_back(kDigits[b >> 4]);
      hex.push_back(kDigits[b & 0x0F]);
    }
    rpc::RpcMessage reply;
    reply.id = record.auth->id;
    // A bad signature takes precedence over the scripted reply kind, so scripted refusals and
    // session ids are reached with a valid proof.
    if (!record.signature_valid) {
      reply.error = rpc::RpcError::FromError({core::ErrorCode::ProofInvalid, "bad signature"});
    } else if (script.reply == AgentScript::Reply::ErrorWithCode) {
      reply.error = rpc::RpcError::FromError({core::ErrorCode(script.error_code), "refused"});
    } else if (script.reply == AgentScript::Reply::ErrorWithoutData) {
      reply.error = rpc::RpcError{-32000, std::string("refused"), std::nullopt};
    } else {
      if (script.reply == AgentScript::Reply::SessionUpperCase) {
        // The same id in other letters, "af" to "AF". The cast to unsigned char is needed because
        // toupper is undefined for negative values.
        for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      boost::json::object result;
      result["session_id"] = hex;
      reply.result = boost::json::value(result);
    }
    // The prepared reply is dropped, but the record already holds the signature verdict and
    // credentials.
    if (script.close_instead_of_reply) {
      co_await transport.DisposeAsync();
      co_return HandshakeEnd::Closed;
    }
    // A scripted frame replaces the built reply whatever the verdict was; the binary flag has no
    // effect without one.
    rpc::RpcFrame reply_frame =
        rpc::RpcFrame::FromText(script.reply_frame ? *script.reply_frame : core::ToJson(reply));
    if (script.reply_frame && script.reply_frame_binary) reply_frame.kind = rpc::FrameKind::Binary;
    co_await transport.SendAsync(std::move(reply_frame), {});
    co_return HandshakeEnd::Replied;
  }
  // Reached when no frame came, or when one came that did not parse or had no params.
  co_return frame ? HandshakeEnd::Unreadable : HandshakeEnd::NoAuth;
}

}  // namespace corvan::link::testing
