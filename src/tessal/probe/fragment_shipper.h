// The probe's fragment sink: where a measurement block's rows leave the engine. Each fragment
// becomes one raw chunk, its header stamped with a new chunk id, the scope, the agent and probe
// ids, the times, the parameters and the current clock offset, and the encoded container goes
// into the session's outbox under the chunk id, which is also what the agent acknowledges. One
// shipper per agent session, put into the session's BlockEnv.
//
//   block_env.sink = std::make_shared<FragmentShipper>(outbox, estimator, env.time, agent_id,
//                                                      protocol::ProbeId(env.probe_id), env.log);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "corvan/core/log.h"
#include "corvan/core/string_id.h"
#include "corvan/core/time_source.h"
#include "corvan/link/outbox.h"
#include "corvan/link/tls_frame_transport.h"
#include "tessal/measurement/fragment_sink.h"
#include "tessal/probe/clock_sync.h"
#include "tessal/protocol/ids.h"
#include "tessal/protocol/raw_chunk.h"

namespace tessal::probe {

class FragmentShipper final : public measurement::IFragmentSink {
 public:
  // `outbox` and `estimator` are the session's, shared (like `log`) so that a block that outlives
  // its session can still ship safely; `time` mints the chunk ids and must outlive the shipper;
  // `log` takes the line for a dropped chunk. `max_frame_bytes` bounds the tagged frame of a chunk:
  // a chunk that would make a bigger frame than the control connection carries could never be
  // sent.
  FragmentShipper(std::shared_ptr<corvan::link::Outbox> outbox,
                  std::shared_ptr<const ClockEstimator> estimator, corvan::core::ITimeSource& time,
                  corvan::core::NodeId agent_id, protocol::ProbeId probe_id,
                  std::shared_ptr<corvan::core::INodeLog> log,
                  std::size_t max_frame_bytes = corvan::link::TlsFrameTransport::kDefaultMaxFrame);

  // Builds the fragment's chunk and queues it under tag 17 and the chunk id: kind, scope (task,
  // or test and phase, as given), agent and probe ids, port, start, duration (at least 1 ms),
  // the estimator's offset read now, and the parameters copied into "params" (empty without
  // any). A chunk whose tagged frame would exceed the frame limit is dropped with warn "chunk
  // dropped: too large for a frame" (fields `kind`, `chunk_id`, `bytes`). A failure of the
  // encoder (rows that break the stream invariants) or of the outbox is thrown and nothing is
  // queued. Thread-safe: the shipper keeps no state between calls.
  void Ship(std::string_view kind, const measurement::FragmentScope& scope,
            std::span<const protocol::RawStream> streams, const boost::json::object* params,
            std::int64_t start_utc_ms, std::int32_t duration_ms, std::int32_t port) override;

 private:
  const std::shared_ptr<corvan::link::Outbox> outbox_;
  const std::shared_ptr<const ClockEstimator> estimator_;
  corvan::core::ITimeSource& time_;
  const corvan::core::NodeId agent_id_;
  const protocol::ProbeId probe_id_;
  const std::shared_ptr<corvan::core::INodeLog> log_;
  const std::size_t max_frame_bytes_;
};

}  // namespace tessal::probe
