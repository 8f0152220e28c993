// The environment of blocks under test: a manual clock, a recording log and a recording
// fragment sink, with the peer on IPv4 loopback. Tests set the data-plane pieces they need
// (sessions, udp, admission) on the BlockEnv they take from it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <memory>

#include "support/manual_time_source.h"
#include "support/measurement/recording_fragment_sink.h"
#include "support/recording_log.h"
#include "tessal/measurement/block.h"

namespace tessal::testing {

struct BlockTestEnv {
  std::shared_ptr<corvan::testing::ManualTimeSource> time =
      std::make_shared<corvan::testing::ManualTimeSource>();
  // Keeps its time source alive as long as any block holds the clock.
  std::shared_ptr<measurement::MonoClock> clock{
      new measurement::MonoClock(*time), [keep = time](measurement::MonoClock* c) { delete c; }};
  std::shared_ptr<corvan::testing::RecordingLog> log =
      std::make_shared<corvan::testing::RecordingLog>();
  std::shared_ptr<RecordingFragmentSink> sink = std::make_shared<RecordingFragmentSink>();

  // A fresh environment over these pieces; the peer is 127.0.0.1.
  measurement::BlockEnv Env() const {
    measurement::BlockEnv env;
    env.clock = clock;
    env.log = log;
    env.sink = sink;
    env.peer_address = boost::asio::ip::make_address("127.0.0.1");
    return env;
  }
};

}  // namespace tessal::testing
