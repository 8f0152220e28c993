/*
 * Packs one measurement fragment into one raw chunk and queues it under the chunk's own id. Ship
 * fills a local header, encodes it together with the streams, measures the result against the
 * frame limit, and then either enqueues it or logs and drops it. The constructor sets the members
 * once and Ship only reads them, so concurrent calls share just the collaborators behind them.
 */
#include "tessal/probe/fragment_shipper.h"

#include <string>
#include <utility>
#include <vector>

namespace tessal::probe {

FragmentShipper::FragmentShipper(std::shared_ptr<corvan::link::Outbox> outbox,
                                 std::shared_ptr<const ClockEstimator> estimator,
                                 corvan::core::ITimeSource& time, corvan::core::NodeId agent_id,
                                 protocol::ProbeId probe_id,
                                 std::shared_ptr<corvan::core::INodeLog> log,
                                 std::size_t max_frame_bytes)
    : outbox_(std::move(outbox)),
      estimator_(std::move(estimator)),
      time_(time),
      agent_id_(std::move(agent_id)),
      probe_id_(std::move(probe_id)),
      log_(std::move(log)),
      max_frame_bytes_(max_frame_bytes) {}

void FragmentShipper::Ship(std::string_view kind, const measurement::FragmentScope& scope,
                           std::span<const protocol::RawStream> streams,
                           const boost::json::object* params, std::int64_t start_utc_ms,
                           std::int32_t duration_ms, std::int32_t port) {
  protocol::RawChunkHeader header;
  header.chunk_id = protocol::ChunkId::New(time_);
  header.kind = std::string(kind);
  header.task_id = scope.task;
  header.test_id = scope.test;
  header.phase = scope.phase;
  header.agent_id = agent_id_;
  header.probe_id = probe_id_;
  header.port = port;
  header.start_utc_ms = start_utc_ms;
  // Zero and negative durations become 1, while 250 stays 250.
  header.duration_ms = duration_ms > 1 ? duration_ms : 1;
  // The clock has to exist before the offset can be written through it.
  header.clock = protocol::ChunkClock{};
  header.clock->probe_offset_us = estimator_->OffsetUs();
  header.params = boost::json::object();
  if (params != nullptr) {
    for (const boost::json::key_value_pair& entry : *params) {
      header.params->insert_or_assign(entry.key(), entry.value());
    }
  }
  const std::vector<std::uint8_t> container = protocol::EncodeRawChunk(header, streams);
  // The tag header counts towards the limit: a container of max_frame_bytes_ - kHeaderSize bytes
  // still passes, and one byte more is dropped.
  const std::size_t frame_bytes = corvan::link::TaggedFrame::kHeaderSize + container.size();
  if (frame_bytes > max_frame_bytes_) {
    // Sending it would fail the whole session; only this fragment is lost.
    log_->Warn("chunk dropped: too large for a frame",
               {{"kind", kind},
                {"chunk_id", header.chunk_id.ToString()},
                {"bytes", static_cast<std::uint64_t>(frame_bytes)}});
    return;
  }
  outbox_->Enqueue(corvan::link::TaggedFrame::kRawChunkTag, header.chunk_id.Value(), container);
}

}  // namespace tessal::probe
