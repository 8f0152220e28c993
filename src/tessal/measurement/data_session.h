// The data-plane session of one agent connection and the small seams around it: how the UDP
// multiplexer and the TCP listeners find the key that authenticates a packet, the optional
// admission policy an agent may install, and the counters of what passed and what was dropped.
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessal/protocol/udp_packet.h"

namespace tessal::measurement {

// The session id and HMAC-SHA256 key of the data plane, as agreed in the handshake.
struct DataSession {
  std::vector<std::uint8_t> key;  // the 32-byte key of the session credentials
  std::uint64_t id = 0;           // the 8 session id bytes read as a little-endian integer
};

class IDataSessions {
 public:
  virtual ~IDataSessions() = default;
  // The session with this id, or nullptr.
  virtual std::shared_ptr<const DataSession> Find(std::uint64_t id) const = 0;
};

// The lookup of a probe's connection: exactly one session.
class SingleSession final : public IDataSessions {
 public:
  explicit SingleSession(std::shared_ptr<const DataSession> session)
      : session_(std::move(session)) {}
  const std::shared_ptr<const DataSession>& Session() const noexcept { return session_; }
  std::shared_ptr<const DataSession> Find(std::uint64_t id) const override {
    return session_ && session_->id == id ? session_ : nullptr;
  }

 private:
  std::shared_ptr<const DataSession> session_;
};

class TcpConnection;

// An agent's policy over inbound data-plane traffic. The probe installs none.
class IAdmission {
 public:
  virtual ~IAdmission() = default;
  // 0 accept, 1 drop as invalid, 2 drop as rate-limited; any other value accepts.
  virtual std::int32_t AdmitUdp(const DataSession& session, const protocol::UdpPacketHeader& header,
                                const boost::asio::ip::udp::endpoint& sender,
                                std::int64_t received_us) = 0;
  // The two values are those of the inbound connection, passed on unchanged; false drops the
  // message.
  virtual bool AdmitTcp(const void* connection_tag, std::int32_t connection_value,
                        std::int64_t received_us) = 0;
};

// What passed the data plane and what was dropped; each counter only grows, by atomic adds.
struct DataPlaneCounters {
  std::atomic<std::int64_t> packets_in{0};
  std::atomic<std::int64_t> packets_out{0};
  std::atomic<std::int64_t> dropped_invalid{0};
  std::atomic<std::int64_t> dropped_rate_limited{0};
};

}  // namespace tessal::measurement
