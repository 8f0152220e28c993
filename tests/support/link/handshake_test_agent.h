// The agent's side of the peer handshake, built from the same framework pieces, for tests of the
// connector: it accepts one TLS connection, sends a challenge, checks the probe's signature over
// its own nonce and keys with the probe's public key, derives the credentials from its side and
// answers as its script says. Then it waits until the probe closes the connection.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvan/core/io_pool.h"
#include "corvan/core/task.h"
#include "corvan/identity/session_credentials.h"
#include "corvan/rpc/rpc_message.h"
#include "support/link/tls_test_util.h"

namespace corvan::link::testing {

struct AgentScript {
  // The challenge as a request with this id, or as a notification.
  std::optional<std::int64_t> challenge_id = 99;
  // Edits the challenge's params before they are sent (extra members, a missing nonce).
  std::function<void(boost::json::object&)> edit_params;
  // Sent as the first frame instead of the challenge (Text unless first_frame_binary).
  std::optional<std::string> first_frame;
  bool first_frame_binary = false;
  // Sends nothing at all after TLS.
  bool silent = false;
  enum class Reply { Session, SessionUpperCase, ErrorWithCode, ErrorWithoutData };
  Reply reply = Reply::Session;
  std::string error_code = "corvan_unauthorized";
  // Sent as the reply instead of the scripted one (Text unless reply_frame_binary).
  std::optional<std::string> reply_frame;
  bool reply_frame_binary = false;
  // Closes the connection instead of replying.
  bool close_instead_of_reply = false;
};

// What the agent saw.
struct AgentRecord {
  bool tls_completed = false;
  std::optional<std::string> server_name;  // the name the probe indicated, if any
  std::string tls_version;                 // the protocol version agreed
  std::optional<rpc::RpcMessage> auth;     // the authentication request, when one came
  std::string auth_text;                   // its frame text
  bool signature_valid = false;
  std::optional<identity::SessionCredentials> credentials;  // derived on the agent's side
  bool closed_by_probe = false;  // the connection ended after the agent's last step
};

class HandshakeTestAgent {
 public:
  // Listens on `address` (port 0) with `context` (the TLS key and certificates). The probe is
  // expected to authenticate as `probe_id` with the key whose SPKI is `probe_public_spki`.
  HandshakeTestAgent(core::IoPool& pool, const boost::asio::ip::address& address,
                     std::shared_ptr<boost::asio::ssl::context> context, std::string probe_id,
                     std::vector<std::uint8_t> probe_public_spki);

  std::uint16_t Port() const { return server_.Port(); }

  // Accepts one connection and plays `script` on it.
  core::Task<AgentRecord> Serve(AgentScript script);
  // Becomes ready once the TLS handshake of the served connection has completed (or failed).
  std::shared_future<void> TlsDone() const { return tls_done_; }

 private:
  boost::asio::awaitable<AgentRecord> ServeAsync(AgentScript script);

  core::IoPool& pool_;
  TlsTestServer server_;
  std::string probe_id_;
  std::vector<std::uint8_t> probe_public_spki_;
  std::promise<void> tls_promise_;
  std::shared_future<void> tls_done_;
};

// How the agent's half of the handshake ended.
enum class HandshakeEnd {
  Replied,     // the reply went out (a session, or the scripted error)
  Closed,      // the script closed the connection instead of replying
  NoAuth,      // the probe closed the connection before it authenticated
  Unreadable,  // the probe's frame held no authentication params
};

// The agent's half of the handshake on a connection whose TLS handshake is done: sends the
// challenge, reads the probe's authentication, checks its signature with `probe_public_spki`,
// derives the credentials and answers as `script` says, filling `record`. A test agent that goes
// on with a session after a reply uses record.credentials.
boost::asio::awaitable<HandshakeEnd> AnswerHandshakeAsync(
    TlsFrameTransport& transport, const AgentScript& script, const std::string& probe_id,
    std::span<const std::uint8_t> probe_public_spki, AgentRecord& record);

// Verifies an r||s ECDSA-SHA256 signature over `text` with the key in `spki`.
bool VerifyP1363(std::span<const std::uint8_t> spki, std::string_view text,
                 std::span<const std::uint8_t> signature);

}  // namespace corvan::link::testing
