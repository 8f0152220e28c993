// tessal-test-agent: the test agent as a program, for the loopback demo and the soak.
//
//   tessal-test-agent --probe-json PATH [--create] [--probe-id ID] [--agent-id ID]
//                     [--address ADDR] [--port N] [--demo]
//   tessal-test-agent --probe-json PATH --create --hostile HOLD_SECONDS --probe BINARY
//                     [--fd-limit N]
//
// It generates its TLS certificate at start and prints its address, port and pin. With --create
// it first writes PATH: a probe.json with a fresh key that names this agent as its bootstrap
// agent; otherwise it reads the probe's id and key from PATH. With --demo it sets a line task set
// on every probe that connects, then runs one phase of every kind the catalogue serves, printing
// one line per chunk received, until it is stopped (SIGINT, SIGTERM). With --hostile it starts the
// probe itself (descriptor limit N, 1024 by default) and asks it for more than it may run: 24
// train phases, 40 bulk phases, 40 echo phases and 16 large train line tasks, each set held for
// HOLD_SECONDS, printing the probe's peak memory and descriptors per set; it exits 0 when the
// probe stayed alive and its sessions up within 64 MiB of anonymous memory and 512 descriptors.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accuracy.h"
#include "corvan/core/io_pool.h"
#include "demo.h"
#include "hostile.h"
#include "soak.h"
#include "test_agent.h"

namespace {

namespace ta = tessal::test_agent;

struct Arguments {
  std::string probe_json;
  bool create = false;
  std::string probe_id = "probe-demo";
  std::string agent_id = "agent-1";
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  bool demo = false;
  int soak_minutes = 0;
  int drop_every = 15;
  std::string probe_binary;
  std::string accuracy_rows;
  int hostile_seconds = 0;
  int fd_limit = 1024;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "tessal-test-agent: %s\nusage: tessal-test-agent --probe-json PATH [--create] "
               "[--probe-id ID] [--agent-id ID] [--address ADDR] [--port N] [--demo]\n"
               "       tessal-test-agent --probe-json PATH --create --soak MINUTES --probe BINARY "
               "[--drop-every SECONDS]\n"
               "       tessal-test-agent --probe-json PATH --create --accuracy ROWS_PATH "
               "[--address ADDR] [--port N]\n",
               why);
  std::exit(2);
}

Arguments Parse(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--probe-json") {
      args.probe_json = value();
    } else if (arg == "--create") {
      args.create = true;
    } else if (arg == "--probe-id") {
      args.probe_id = value();
    } else if (arg == "--agent-id") {
      args.agent_id = value();
    } else if (arg == "--address") {
      args.address = value();
    } else if (arg == "--port") {
      args.port = static_cast<std::uint16_t>(std::stoi(value()));
    } else if (arg == "--demo") {
      args.demo = true;
    } else if (arg == "--soak") {
      args.soak_minutes = std::stoi(value());
    } else if (arg == "--drop-every") {
      args.drop_every = std::stoi(value());
    } else if (arg == "--hostile") {
      args.hostile_seconds = std::stoi(value());
    } else if (arg == "--fd-limit") {
      args.fd_limit = std::stoi(value());
    } else if (arg == "--probe") {
      args.probe_binary = value();
    } else if (arg == "--accuracy") {
      args.accuracy_rows = value();
    } else {
      Usage(("unknown argument " + arg).c_str());
    }
  }
  if (args.probe_json.empty()) Usage("--probe-json is required");
  if (args.hostile_seconds > 0 && (!args.create || args.probe_binary.empty())) {
    Usage("--hostile needs --create and --probe");
  }
  if (args.soak_minutes > 0 && (!args.create || args.probe_binary.empty())) {
    Usage("--soak needs --create and --probe");
  }
  return args;
}

// Runs `run` while a thread waits for a stop signal and then sets `stopping`, which `run` watches;
// when `run` ends first, the process signals itself so that the wait ends too.
template <class Run>
int RunUntilSignalled(const sigset_t& stop_signals, std::atomic<bool>& stopping, Run run) {
  std::thread watcher([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    stopping = true;
  });
  const int result = run();
  if (!stopping) ::kill(::getpid(), SIGTERM);  // ends the watcher's wait
  watcher.join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Arguments args = Parse(argc, argv);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  corvan::core::IoPool pool(4);
  pool.Run();

  ta::AgentOptions options;
  options.agent_id = args.agent_id;
  options.address = boost::asio::ip::make_address(args.address);
  options.port = args.port;
  std::mutex print;
  if (args.demo) {
    options.on_chunk = [&print](const ta::AgentSession& session, const ta::Chunk& chunk) {
      std::vector<std::optional<std::int64_t>> sent;
      if (chunk.Kind() == "udp_train" && chunk.TestId() && chunk.Phase()) {
        sent = session.TrainSendTimes(*chunk.TestId(), *chunk.Phase());
      }
      const std::string line = ta::DescribeChunk(chunk, sent);
      std::lock_guard lock(print);
      std::cout << line << std::endl;
    };
  }
  if (!args.create) {
    const ta::ProbeKey key = ta::ReadProbeKey(args.probe_json);
    options.probe_id = key.probe_id;
    options.probe_public_spki = key.public_spki;
  } else {
    options.probe_id = args.probe_id;
  }

  auto agent_holder = std::make_unique<ta::TestAgent>(pool, options);
  ta::TestAgent& agent = *agent_holder;
  if (args.create) {
    // The probe's key is made here, so the agent knows it before the probe starts.
    agent.SetProbe(args.probe_id,
                   ta::WriteProbeJson(args.probe_json, args.probe_id, {agent.Endpoint()}));
  }
  if (args.demo) {
    // The demo's agent is the probe's only agent, and says so when the probe asks: the same entry
    // as the bootstrap list, so the probe keeps its list.
    tessal::protocol::ProbeAgentsResult list;
    list.agents->push_back(agent.Endpoint());
    agent.SetAgentList(list);
  }
  agent.Start();
  {
    std::lock_guard lock(print);
    std::cout << "agent " << args.agent_id << " listening on " << args.address << " port "
              << agent.Port() << " pin " << agent.PinBase64() << std::endl;
  }

  // The agent stops before the pool that runs it, and every way out ends both.
  auto shut_down = [&](int result) {
    agent.Stop();
    agent_holder.reset();
    pool.Stop();
    pool.Join();
    return result;
  };
  std::atomic<bool> stopping{false};
  if (args.hostile_seconds > 0) {
    return shut_down(ta::RunHostile(agent, args.probe_binary, args.probe_json, args.fd_limit,
                                    ta::HostileMix(std::chrono::seconds(args.hostile_seconds)),
                                    64 * 1024, 512));
  }
  if (args.soak_minutes > 0) {
    ta::SoakOptions soak;
    soak.probe_binary = args.probe_binary;
    soak.probe_json = args.probe_json;
    soak.length = std::chrono::minutes(args.soak_minutes);
    soak.drop_every = std::chrono::seconds(args.drop_every);
    return shut_down(RunUntilSignalled(stop_signals, stopping,
                                       [&] { return ta::RunSoak(agent, soak, stopping); }));
  }
  if (!args.accuracy_rows.empty()) {
    // The testbed's cases come on stdin, the answers go to stdout.
    return shut_down(RunUntilSignalled(stop_signals, stopping, [&] {
      return ta::RunAccuracy(agent, std::cin, std::cout, args.accuracy_rows, stopping);
    }));
  }
  std::thread demo;
  if (args.demo) {
    demo = std::thread([&] { ta::RunDemo(agent, stopping, print); });
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  stopping = true;
  if (demo.joinable()) demo.join();
  return shut_down(0);
}
