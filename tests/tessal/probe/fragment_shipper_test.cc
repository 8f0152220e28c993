#include "tessal/probe/fragment_shipper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvan/core/io_pool.h"
#include "corvan/core/runtime_test_util.h"
#include "support/manual_time_source.h"
#include "support/protocol/raw_chunk_decoder.h"
#include "support/recording_log.h"

namespace tessal::probe {
namespace {

using corvan::link::Outbox;
using corvan::link::OutboxId;
using corvan::testing::ManualTimeSource;
using corvan::testing::RecordingLog;
using measurement::FragmentScope;
using protocol::RawColumn;
using protocol::RawStream;

// Builds a stream with a single "seq" column. The count is taken from the values before they are
// moved into the column, since the vector's size can't be relied on after the move.
RawStream StreamOf(const std::string& name, std::vector<std::int64_t> values) {
  RawStream stream;
  stream.name = name;
  stream.count = static_cast<std::int32_t>(values.size());
  RawColumn column;
  column.name = "seq";
  column.values = std::move(values);
  stream.columns.push_back(std::move(column));
  return stream;
}

// Sets the task alone, so the header is expected to carry task_id and neither test_id nor phase.
FragmentScope LineScope(const std::string& task) {
  FragmentScope scope;
  scope.task = protocol::TaskId(task);
  return scope;
}

// The counterpart of LineScope: test and phase are set and the task is left unset, which turns the
// header's identifying keys around.
FragmentScope PhaseScope(const std::string& test, std::int32_t phase) {
  FragmentScope scope;
  scope.test = protocol::TestId(test);
  scope.phase = phase;
  return scope;
}

class FragmentShipperTest : public ::testing::Test {
 protected:
  FragmentShipperTest()
      : outbox_(std::make_shared<Outbox>(8 * 1024 * 1024, 2147483647)),
        estimator_(std::make_shared<ClockEstimator>()) {
    pool_.Run();
  }
  ~FragmentShipperTest() override {
    // Stopping and joining here ends the pool's work before any member is destroyed, because a
    // destructor's body runs ahead of the members' own destructors.
    pool_.Stop();
    pool_.Join();
  }

  FragmentShipper MakeShipper(
      std::size_t max_frame = corvan::link::TlsFrameTransport::kDefaultMaxFrame) {
    return FragmentShipper(outbox_, estimator_, time_, corvan::core::NodeId("agent-1"),
                           protocol::ProbeId("probe-1"), log_, max_frame);
  }

  // Ships one fragment of a line task and returns the decoded header.
  boost::json::object ShipOne(FragmentShipper& shipper, std::int32_t duration_ms = 1500,
                              const boost::json::object* params = nullptr,
                              const FragmentScope& scope = LineScope("t1")) {
    const std::vector<RawStream> streams = {StreamOf("msg", {1, 2, 3})};
    shipper.Ship("udp_echo", scope, streams, params, 1'700'000'000'000, duration_ms, 7001);
    // Taking the frame at once leaves the outbox as it was before the call, so tests can call this
    // repeatedly and each header belongs to the fragment just shipped.
    return TakeHeader();
  }

  // The next frame of the outbox: checks the tag and that the id is the header's chunk id.
  boost::json::object TakeHeader() {
    const corvan::link::SharedBytes frame =
        corvan::core::RunOn(pool_, outbox_->TakeNextAsync(1 << 30));
    EXPECT_GE(frame.size(), 17u);
    // The frame is one tag byte, then the 16 bytes of the chunk id, then the encoded chunk, which
    // therefore starts at offset 17. The tag's value is also 17, which has nothing to do with that
    // offset.
    EXPECT_EQ(frame.data()[0], 17);
    const protocol::testing::DecodedChunk chunk =
        protocol::testing::DecodeRawChunk(frame.Span().subspan(17));
    const boost::json::object header = chunk.header.as_object();
    OutboxId id{};
    std::copy(frame.data() + 1, frame.data() + 17, id.begin());
    EXPECT_EQ(protocol::ChunkId(id).ToString(), header.at("chunk_id").as_string().c_str());
    // Holds the streams of the latest frame only; the next TakeHeader overwrites them, so check
    // them before taking another.
    last_streams_ = chunk.streams;
    return header;
  }

  corvan::core::IoPool pool_{1};
  ManualTimeSource time_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<ClockEstimator> estimator_;
  std::vector<protocol::testing::DecodedStream> last_streams_;
};

TEST_F(FragmentShipperTest, HeaderOfALineTaskFragment) {
  FragmentShipper shipper = MakeShipper();
  const boost::json::object header = ShipOne(shipper);
  EXPECT_EQ(header.at("container_version"), 1);
  EXPECT_EQ(header.at("kind"), "udp_echo");
  EXPECT_EQ(header.at("task_id"), "t1");
  // Keys that do not apply must be left out altogether, not written as null.
  EXPECT_FALSE(header.contains("test_id"));
  EXPECT_FALSE(header.contains("phase"));
  EXPECT_EQ(header.at("agent_id"), "agent-1");
  EXPECT_EQ(header.at("probe_id"), "probe-1");
  EXPECT_FALSE(header.contains("target"));
  EXPECT_FALSE(header.contains("direction"));
  // A null params pointer still yields the key, with an empty object as its value.
  EXPECT_EQ(header.at("params"), boost::json::object());
  EXPECT_EQ(header.at("port"), 7001);
  EXPECT_EQ(header.at("start_utc_ms"), 1'700'000'000'000);
  EXPECT_EQ(header.at("duration_ms"), 1500);
  EXPECT_EQ(header.at("partial"), false);
  // All four values are zero because the manual clock has not moved and the estimator has no
  // sample yet. The start time handed to Ship does not feed into this object.
  EXPECT_EQ(header.at("clock"), boost::json::parse(R"({"agent_mono_us":0,"utc_ms":0,)"
                                                   R"("probe_offset_us":0,"probe_drift_ppb":0})"));
  ASSERT_EQ(last_streams_.size(), 1u);
  EXPECT_EQ(last_streams_[0].name, "msg");
  EXPECT_EQ(last_streams_[0].count, 3);
  // The chunk id is a version-7 UUID of the time source's clock.
  const std::string id(header.at("chunk_id").as_string().c_str());
  // In the 8-4-4-4-12 text form, index 14 is the first character of the third group (8 + 1 + 4 +
  // 1), which holds the UUID version.
  EXPECT_EQ(id[14], '7');
}

TEST_F(FragmentShipperTest, HeaderOfATestPhaseFragment) {
  FragmentShipper shipper = MakeShipper();
  const boost::json::object header = ShipOne(shipper, 10, nullptr, PhaseScope("test-9", 2));
  EXPECT_FALSE(header.contains("task_id"));
  EXPECT_EQ(header.at("test_id"), "test-9");
  EXPECT_EQ(header.at("phase"), 2);
}

// Zero and negative durations, down to the smallest 32-bit value, are written as 1, while 1 and
// above pass through unchanged up to the largest 32-bit value.
TEST_F(FragmentShipperTest, DurationIsAtLeastOneMillisecond) {
  FragmentShipper shipper = MakeShipper();
  const std::vector<std::pair<std::int32_t, std::int64_t>> cases = {
      {0, 1},
      {1, 1},
      {2, 2},
      {-5, 1},
      {std::numeric_limits<std::int32_t>::min(), 1},
      {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()}};
  for (const auto& [given, written] : cases) {
    EXPECT_EQ(ShipOne(shipper, given).at("duration_ms"), written) << given;
  }
}

TEST_F(FragmentShipperTest, ParametersAreCopiedInOrder) {
  FragmentShipper shipper = MakeShipper();
  const boost::json::object params =
      boost::json::parse(R"({"rate_hz":10,"direction":"rev","size":{"min":1},"none":null})")
          .as_object();
  const boost::json::object header = ShipOne(shipper, 5, &params);
  // The serialized text is compared because equality of two boost::json objects ignores the order
  // of their keys and would miss a reordering. The nested object and the null must survive as
  // well.
  EXPECT_EQ(boost::json::serialize(header.at("params")),
            R"({"rate_hz":10,"direction":"rev","size":{"min":1},"none":null})");
  // A direction among the parameters stays there only.
  EXPECT_FALSE(header.contains("direction"));
}

TEST_F(FragmentShipperTest, ClockOffsetIsTheEstimateAtShipping) {
  FragmentShipper shipper = MakeShipper();
  EXPECT_EQ(ShipOne(shipper).at("clock").at("probe_offset_us"), 0);
  // The offset is the middle time minus the midpoint of the outer two: 51000 - (1000 + 1200) / 2 =
  // 49900. The same shipper reports it on its next fragment, so the estimate is read at each Ship
  // and not kept from construction.
  estimator_->AddSample(1000, 51000, 1200);
  EXPECT_EQ(ShipOne(shipper).at("clock").at("probe_offset_us"), 49900);
  // The round trip falls from 200 to 100, so this sample replaces the earlier one: 0 - (1000 +
  // 1100) / 2 = -1050.
  estimator_->AddSample(1000, 0, 1100);  // shorter round trip, negative offset
  EXPECT_EQ(ShipOne(shipper).at("clock").at("probe_offset_us"), -1050);
}

// Both calls have identical arguments and the clock stands still between them, so the ids must
// differ by more than their timestamp.
TEST_F(FragmentShipperTest, EveryFragmentGetsItsOwnChunkId) {
  FragmentShipper shipper = MakeShipper();
  const std::vector<RawStream> streams = {StreamOf("msg", {1})};
  shipper.Ship("udp_echo", LineScope("t1"), streams, nullptr, 0, 1, 1);
  shipper.Ship("udp_echo", LineScope("t1"), streams, nullptr, 0, 1, 1);
  EXPECT_EQ(outbox_->Count(), 2u);
  const boost::json::value first = TakeHeader().at("chunk_id");
  const boost::json::value second = TakeHeader().at("chunk_id");
  EXPECT_NE(first, second);
}

TEST_F(FragmentShipperTest, StreamsAreShippedInOrderWithTheirRows) {
  FragmentShipper shipper = MakeShipper();
  // The second stream has no rows; it must still appear in the header and in the decoded chunk,
  // after the first.
  const std::vector<RawStream> streams = {StreamOf("msg", {5, 6}), StreamOf("tcp_info", {})};
  shipper.Ship("tcp_echo", LineScope("t2"), streams, nullptr, 0, 1, 1);
  const boost::json::object header = TakeHeader();
  ASSERT_EQ(header.at("streams").as_array().size(), 2u);
  EXPECT_EQ(last_streams_, protocol::testing::ExpectedDecoding(streams));
}

TEST_F(FragmentShipperTest, ChunkTooLargeForAFrameIsDroppedWithOneLine) {
  // The header's JSON alone is longer than 64 bytes, so even three rows cannot fit.
  FragmentShipper shipper = MakeShipper(64);
  const std::vector<RawStream> streams = {StreamOf("msg", {1, 2, 3})};
  shipper.Ship("udp_echo", LineScope("t1"), streams, nullptr, 0, 1, 1);
  EXPECT_EQ(outbox_->Count(), 0u);
  const auto records = log_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, corvan::core::NodeLogLevel::Warn);
  EXPECT_EQ(records[0].message, "chunk dropped: too large for a frame");
  EXPECT_EQ(records[0].Field("kind"), "udp_echo");
  // 36 is the length of a UUID with its hyphens. The fallbacks turn an absent field into a failed
  // expectation: an empty id has size 0, and "0" is not above 64.
  EXPECT_EQ(records[0].Field("chunk_id").value_or("").size(), 36u);
  EXPECT_GT(std::stoul(records[0].Field("bytes").value_or("0")), 64u);
}

// A declared count that disagrees with the column reaches the caller as an exception, unlike the
// oversize case, which is logged and dropped. The outbox must stay empty, so encoding has to
// succeed before anything is queued.
TEST_F(FragmentShipperTest, EncoderFailureIsRaisedAndNothingIsQueued) {
  FragmentShipper shipper = MakeShipper();
  std::vector<RawStream> streams = {StreamOf("msg", {1, 2, 3})};
  streams[0].count = 4;  // the column holds three values
  EXPECT_THROW(shipper.Ship("udp_echo", LineScope("t1"), streams, nullptr, 0, 1, 1),
               std::invalid_argument);
  EXPECT_EQ(outbox_->Count(), 0u);
}

}  // namespace
}  // namespace tessal::probe
