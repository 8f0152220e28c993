// The TCP kinds on loopback, with the agent's side in a child process:
//   bulk  — a TcpBulkDialer against a TcpBulkListener, unpaced: Gbit/s and CPU s per Gbit;
//   raw   — the same transfer with blocking send/recv (or SSL_write/SSL_read) threads on both
//           ends, writing and reading the same sizes as the bulk loops do;
//   echo  — a TcpEchoDialer at a rate against a TcpEchoListener: RTT median and p99.
// Bulk and raw count bytes and the user+system time of both processes over "seconds" after an
// omitted first stretch ("omit"), so that connecting and slow start stay outside the figure.
// Each run prints one JSON line. bench/tcp_vs_iperf3.py runs the matrix and compares.
//
//   tessal_tcp_bench --mode bulk|raw|echo [--streams 1] [--direction fwd|rev] [--tls 0|1]
//                    [--seconds 10] [--omit 1] [--rate 200]
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvan/core/runtime.h"
#include "support/link/tls_test_util.h"
#include "tessal/measurement/agent_side/tcp_acceptor.h"
#include "tessal/measurement/agent_side/tcp_bulk_listener.h"
#include "tessal/measurement/agent_side/tcp_echo_listener.h"
#include "tessal/measurement/block.h"
#include "tessal/measurement/page_buffer.h"
#include "tessal/measurement/tcp_bulk.h"
#include "tessal/measurement/tcp_echo.h"

namespace tessal::measurement {
namespace {

namespace asio = boost::asio;
namespace core = corvan::core;
namespace link_testing = corvan::link::testing;
using asio::ip::tcp;

// The defaults apply to flags left out. A mode other than "raw" or "echo" runs as bulk, and
// direction is seen from the probe: "fwd" means the probe sends.
struct Options {
  std::string mode = "bulk";
  int streams = 1;
  std::string direction = "fwd";
  bool tls = false;
  double seconds = 10;
  double omit = 1;
  int rate = 200;
};

// Covers all threads of the calling process and nothing of the child. RunEcho uses it; the bulk
// and raw figures need both processes and go through ProcessCpuSeconds.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User+system seconds of a process so far, from the kernel's accounting.
double ProcessCpuSeconds(pid_t pid) {
  // getrusage reports children only once they have been waited for, so the time of the still
  // running agent has to come from /proc. A process that cannot be read counts as 0.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  char text[2048] = {};
  const std::size_t length = std::fread(text, 1, sizeof(text) - 1, file);
  std::fclose(file);
  text[length] = 0;
  // Fields after the command name, which is in parentheses and may hold spaces: state is the
  // third field, utime the 14th and stime the 15th.
  const char* rest = std::strrchr(text, ')');
  // Searching for the last parenthesis and not the first keeps a command name such as "a) b" from
  // shifting the fields.
  if (rest == nullptr) return 0;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // rest + 2 steps over ") " onto the state letter. The eleven suppressed conversions skip fields
  // 3 to 13, and as sscanf does not count them, success is exactly 2.
  if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return 0;
  }
  // The kernel counts in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s. Differences
  // are therefore no finer than one tick, which matters for very short runs.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes and both processes' CPU time over the measured stretch: [omit, omit + seconds).
class Window {
 public:
  Window(const Options& o, pid_t agent) : o_(o), agent_(agent) {}

  // Waits until the stretch starts and ends, reading `bytes` at both instants.
  template <class Bytes>
  void Measure(std::chrono::steady_clock::time_point start, Bytes bytes) {
    // Sleeps to a fixed instant counted from start, so time spent between start and this call does
    // not lengthen the omitted stretch.
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::duration<double>(o_.omit)));
    // The second sleep counts from this reading and not from start + omit, so waking late does not
    // shorten the measured stretch.
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t b0 = bytes();
    // Bytes first and CPU time second, in the same order as at the end of the stretch, so the
    // small lag between the two readings largely cancels out.
    const double cpu0 = ProcessCpuSeconds(getpid()) + ProcessCpuSeconds(agent_);
    std::this_thread::sleep_until(t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::duration<double>(o_.seconds)));
    bytes_ = bytes() - b0;
    cpu_ = ProcessCpuSeconds(getpid()) + ProcessCpuSeconds(agent_) - cpu0;
    // The rate is divided by the time that really passed, since sleep_until may return later than
    // asked.
    wall_ = Since(t0);
  }

  // Call after Measure, which sets the three figures. For example, 12.5e9 bytes are 100 Gbit; over
  // 10 s with 20 CPU seconds that prints 10 Gbit/s and 0.2 CPU s per Gbit. With no bytes moved the
  // cost prints as 0 instead of dividing by zero.
  void Print(const char* mode, std::size_t write_bytes) const {
    const double gbit = static_cast<double>(bytes_) * 8 / 1e9;
    std::printf(
        "{\"mode\":\"%s\",\"streams\":%d,\"direction\":\"%s\",\"tls\":%d,\"write_bytes\":%zu,"
        "\"gbps\":%.3f,\"cpu_s\":%.3f,\"cpu_s_per_gbit\":%.4f}\n",
        mode, o_.streams, o_.direction.c_str(), o_.tls ? 1 : 0, write_bytes, gbit / wall_, cpu_,
        gbit > 0 ? cpu_ / gbit : 0.0);
  }

 private:
  // A reference, so the Options must outlive the Window; the callers pass on the one that main
  // owns.
  const Options& o_;
  pid_t agent_;
  std::int64_t bytes_ = 0;
  double cpu_ = 0;
  double wall_ = 0;
};

// Agent and probe each build this session in their own process. They agree because id and key are
// constants, so nothing about the session has to cross the pipe.
std::shared_ptr<const DataSession> BenchSession() {
  auto session = std::make_shared<DataSession>();
  session->id = 42;
  session->key.assign(32, 7);
  return session;
}

// Unusable parameters end the calling process with status 2. In the child this closes the pipe
// before a port is written, so the parent's read fails and Run returns 3.
BlockSpec Spec(std::string_view kind, const std::string& params, std::int32_t port) {
  const auto supplied = boost::json::parse(params).as_object();
  auto spec = BlockSpec::TryCreate(kind, &supplied, 9, port, FragmentScope{});
  if (!spec) {
    std::fprintf(stderr, "parameters do not resolve: %s\n", params.c_str());
    std::exit(2);
  }
  return *spec;
}

std::string BulkParams(const Options& o) {
  // The transfer must outlast the window, or the second reading would include idle time: omit 1
  // and seconds 10 give a duration of 12 s, while the window ends at about 11 s.
  return "{\"streams\":" + std::to_string(o.streams) +
         ",\"duration_s\":" + std::to_string(static_cast<int>(std::ceil(o.omit + o.seconds + 1))) +
         ",\"direction\":\"" + o.direction + "\",\"tls\":" + (o.tls ? "true" : "false") +
         ",\"sample_ms\":100}";
}

std::string EchoParams(const Options& o) {
  // Equal min and max fix the message size, so the spread of the RTTs does not come from varying
  // sizes.
  return "{\"rate_hz\":" + std::to_string(o.rate) +
         ",\"min\":64,\"max\":64,\"tls\":" + (o.tls ? "true" : "false") + "}";
}

// Keeps the echo rows of every fragment.
class EchoSink final : public IFragmentSink {
 public:
  void Ship(std::string_view, const FragmentScope&, std::span<const protocol::RawStream> streams,
            const boost::json::object*, std::int64_t, std::int32_t, std::int32_t) override {
    // Guards rtts against fragments shipped from different threads. RunEcho reads rtts without the
    // lock, which relies on the dialer being stopped and flushed first.
    std::lock_guard lock(mutex_);
    const protocol::RawStream& msg = streams.front();
    const protocol::RawColumn* t1 = msg.FindColumn("t1");
    const protocol::RawColumn* t4 = msg.FindColumn("t4");
    if (t1 == nullptr || t4 == nullptr) return;
    for (std::size_t i = 0; i < t1->values.size(); ++i) {
      // A column without present has a t4 in each row; otherwise rows whose reply is missing are
      // skipped, as their t4 value means nothing. With t1 = 1000 and t4 = 1085 the RTT is 85 us.
      if (!t4->present || (*t4->present)[i]) rtts.push_back(t4->values[i] - t1->values[i]);
    }
  }
  std::vector<std::int64_t> rtts;

 private:
  std::mutex mutex_;
};

// Discards the rows: bulk throughput comes from the dialer's byte counts, and echo RTTs are taken
// on the probe's side.
class NullSink final : public IFragmentSink {
 public:
  void Ship(std::string_view, const FragmentScope&, std::span<const protocol::RawStream>,
            const boost::json::object*, std::int64_t, std::int32_t, std::int32_t) override {}
};

// ---- the agent's side, in the child

[[noreturn]] void RunAgent(const Options& o, link_testing::TestIdentity& identity, int port_pipe) {
  // The function never returns, so the pool, acceptor and listener held in its locals stay alive
  // until the process is killed.
  core::IoPool pool(4);
  pool.Run();
  auto clock = std::make_shared<MonoClock>(core::SystemTimeSource::Instance());
  auto session = BenchSession();
  BlockEnv env;
  env.clock = clock;
  env.sessions = [session] { return session; };
  // The listener's env and the acceptor's options hold this same object, which links accepted
  // connections to the listener block.
  env.tcp_responders = TcpResponders::Create();
  env.sink = std::make_shared<NullSink>();
  env.max_test_mbps = 0;
  TcpAcceptor::Options options;
  // Port 0 lets the kernel choose a free port, so runs do not collide. The real number is read
  // from the acceptor after Start and sent to the parent.
  options.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  options.tls = link_testing::MakeServerContext(identity.key.get(), identity.certificate.get());
  // A TLS 1.3 server normally sends session tickets after the handshake; with none, the stream
  // carries no such extra records.
  SSL_CTX_set_num_tickets(options.tls->native_handle(), 0);
  options.sessions = std::make_shared<SingleSession>(session);
  options.responders = env.tcp_responders;
  options.time = &core::SystemTimeSource::Instance();
  TcpAcceptor acceptor(pool.GetExecutor(), std::move(options));
  acceptor.Start();
  std::shared_ptr<IBlock> listener;
  if (o.mode == "echo") {
    listener = std::make_shared<TcpEchoListener>(env, Spec("tcp_echo", EchoParams(o), 0), true);
  } else {
    listener = std::make_shared<TcpBulkListener>(env, Spec("tcp_bulk", BulkParams(o), 0));
  }
  // Launched before the port is written to the pipe, because the probe starts dialing as soon as
  // it has the port.
  auto running = RunningBlock::Start(pool.GetExecutor(), listener, "listener");
  const std::uint16_t port = acceptor.Port();
  // _Exit leaves without running the exit handlers and stdio flushes inherited from the parent
  // through fork.
  if (write(port_pipe, &port, sizeof(port)) != sizeof(port)) std::_Exit(3);
  // pause returns after a handled signal, hence the loop; the process ends when Run kills it.
  for (;;) pause();
}

// The raw baseline's agent: blocking threads, one per connection.
[[noreturn]] void RunRawAgent(const Options& o, link_testing::TestIdentity& identity,
                              int port_pipe) {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto tls = link_testing::MakeServerContext(identity.key.get(), identity.certificate.get());
  SSL_CTX_set_num_tickets(tls->native_handle(), 0);
  const std::uint16_t port = acceptor.local_endpoint().port();
  // The acceptor is already listening, so a connection made before the first accept simply waits
  // in the backlog.
  if (write(port_pipe, &port, sizeof(port)) != sizeof(port)) std::_Exit(3);
  const bool agent_sends = o.direction == "rev";
  for (;;) {
    tcp::socket socket = acceptor.accept();
    // release takes the descriptor away from the asio socket, which would otherwise close it at
    // the end of this loop turn while the thread is still using it.
    const int fd = static_cast<int>(socket.release());
    // Everything is captured by value because the detached thread outlives the loop turn; the copy
    // of tls keeps the context alive for it.
    std::thread([fd, agent_sends, use_tls = o.tls, ctx = tls] {
      SSL* ssl = nullptr;
      if (use_tls) {
        ssl = SSL_new(ctx->native_handle());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) return;
      }
      // Page-aligned, as the bulk loops' buffers are.
      PageBuffer buffer(agent_sends ? BulkIo::kSendBuffer : BulkIo::kReceiveBuffer);
      // Writing the whole buffer up front also moves its page faults ahead of the transfer.
      std::memset(buffer.data(), 'x', buffer.size());
      for (;;) {
        const int n = static_cast<int>(buffer.size());
        long done = 0;
        if (agent_sends) {
          // A short send needs no resumption: the bytes are all alike, so the next round starts at
          // the front of the buffer again. MSG_NOSIGNAL turns a closed peer into an error return
          // instead of a SIGPIPE that would kill the whole agent.
          done = ssl ? SSL_write(ssl, buffer.data(), n) : send(fd, buffer.data(), n, MSG_NOSIGNAL);
        } else {
          done = ssl ? SSL_read(ssl, buffer.data(), n) : recv(fd, buffer.data(), n, 0);
        }
        // 0 is the peer's orderly close and a negative value an error; either one ends this
        // connection and leaves the others running.
        if (done <= 0) break;
      }
      if (ssl) SSL_free(ssl);
      close(fd);
    }).detach();
  }
}

// ---- the probe's side

BlockEnv ProbeEnv(std::shared_ptr<MonoClock> clock, const std::vector<std::uint8_t>& pin,
                  std::shared_ptr<IFragmentSink> sink) {
  auto session = BenchSession();
  BlockEnv env;
  env.clock = std::move(clock);
  env.sessions = [session] { return session; };
  env.peer_address = asio::ip::make_address("127.0.0.1");
  // The probe can know the agent's key beforehand because Run creates the identity before it
  // forks.
  env.peer_spki = pin;
  env.sink = std::move(sink);
  env.max_test_mbps = 0;
  return env;
}

void RunBulk(const Options& o, std::uint16_t port, const std::vector<std::uint8_t>& pin,
             pid_t agent) {
  core::IoPool pool(4);
  pool.Run();
  auto clock = std::make_shared<MonoClock>(core::SystemTimeSource::Instance());
  auto dialer = std::make_shared<TcpBulkDialer>(ProbeEnv(clock, pin, std::make_shared<NullSink>()),
                                                Spec("tcp_bulk", BulkParams(o), port));
  // Taken just before the block starts, so that connecting and slow start fall into the omitted
  // stretch.
  const auto start = std::chrono::steady_clock::now();
  auto running = RunningBlock::Start(pool.GetExecutor(), dialer, "bulk");
  Window window(o, agent);
  // Called twice from this thread while the pool's threads are moving data, so the sum over the
  // streams is a running total; Window uses only the difference.
  window.Measure(start, [&] {
    std::int64_t bytes = 0;
    for (int i = 0; i < o.streams; ++i) bytes += dialer->ByteCount(i);
    return bytes;
  });
  // Lets the dialer reach the end of its duration_s, which lies past the window. The figures were
  // already fixed by Measure, so this wait does not change them.
  running->RunTask().BlockingWait();
  window.Print("bulk", BulkIo::kSendBuffer);
}

void RunRaw(const Options& o, std::uint16_t port, pid_t agent) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_verify(context->native_handle(), SSL_VERIFY_NONE, nullptr);
  const bool probe_sends = o.direction == "fwd";
  std::atomic<std::int64_t> total{0};
  const auto start = std::chrono::steady_clock::now();
  // Half a second more than the window needs, 11.5 s with the defaults, so the threads are still
  // sending when the second reading is taken.
  const double run_for = o.omit + o.seconds + 0.5;
  std::vector<std::thread> threads;
  for (int i = 0; i < o.streams; ++i) {
    // Capturing locals by reference holds because the threads are joined before the function
    // returns.
    threads.emplace_back([&] {
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      socket.set_option(tcp::no_delay(true));
      // Unlike in the agent, the asio socket keeps ownership and closes the descriptor when the
      // thread's function ends; that close is what ends the agent's matching thread.
      const int fd = socket.native_handle();
      SSL* ssl = nullptr;
      if (o.tls) {
        ssl = SSL_new(context->native_handle());
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) return;
      }
      PageBuffer buffer(probe_sends ? BulkIo::kSendBuffer : BulkIo::kReceiveBuffer);
      std::memset(buffer.data(), 'y', buffer.size());
      // The deadline is checked between calls, so a blocked call can run past it until it returns.
      while (Since(start) < run_for) {
        const int n = static_cast<int>(buffer.size());
        long done = 0;
        if (probe_sends) {
          done = ssl ? SSL_write(ssl, buffer.data(), n) : send(fd, buffer.data(), n, MSG_NOSIGNAL);
        } else {
          done = ssl ? SSL_read(ssl, buffer.data(), n) : recv(fd, buffer.data(), n, 0);
        }
        if (done <= 0) break;
        // Relaxed order is enough: the total is a plain sum, and no other data is read on the
        // strength of it.
        total.fetch_add(done, std::memory_order_relaxed);
      }
      if (ssl) SSL_free(ssl);
    });
  }
  Window window(o, agent);
  window.Measure(start, [&] { return total.load(std::memory_order_relaxed); });
  for (auto& thread : threads) thread.join();
  window.Print("raw", BulkIo::kSendBuffer);
}

void RunEcho(const Options& o, std::uint16_t port, const std::vector<std::uint8_t>& pin) {
  core::IoPool pool(4);
  pool.Run();
  auto clock = std::make_shared<MonoClock>(core::SystemTimeSource::Instance());
  auto sink = std::make_shared<EchoSink>();
  auto dialer = std::make_shared<TcpEchoDialer>(ProbeEnv(clock, pin, sink),
                                                Spec("tcp_echo", EchoParams(o), port));
  // Echo has no omitted stretch, and its CPU figure covers the probe process alone, connecting
  // included. Divided by seconds it is the share of one core: 0.5 CPU s over 10 s prints 0.05.
  const double cpu0 = CpuSeconds();
  auto running = RunningBlock::Start(pool.GetExecutor(), dialer, "echo");
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  core::Spawn(pool.GetExecutor(), running->StopAsync()).Get();
  // Read before the flush and the sort, so their cost stays out of the figure.
  const double cpu = CpuSeconds() - cpu0;
  // Ships the rows still held by the dialer; without it they would be missing from rtts. It comes
  // after StopAsync, when the block no longer adds rows.
  dialer->Flush(FlushMode::kFinal, 0);
  auto& rtts = sink->rtts;
  std::sort(rtts.begin(), rtts.end());
  // Needs the sorted vector and rounds the rank down: with 2000 replies, q = 0.99 gives 0.99 *
  // 1999 = 1979.01, so index 1979. Without replies it returns 0.
  const auto at = [&](double q) {
    return rtts.empty() ? 0
                        : rtts[static_cast<std::size_t>(q * static_cast<double>(rtts.size() - 1))];
  };
  std::printf(
      "{\"mode\":\"echo\",\"rate\":%d,\"tls\":%d,\"replies\":%zu,\"rtt_median_us\":%lld,"
      "\"rtt_p99_us\":%lld,\"cpu_s_per_s\":%.4f}\n",
      o.rate, o.tls ? 1 : 0, rtts.size(), static_cast<long long>(at(0.5)),
      static_cast<long long>(at(0.99)), cpu / o.seconds);
}

int Run(const Options& o) {
  // Made before the fork so that both processes hold the same identity: the child serves with its
  // key and the parent passes on its pin.
  link_testing::TestIdentity identity = link_testing::MakeSelfSigned();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 3;
  // Forks while no thread pool exists yet. Only the forking thread survives in a child, so each
  // process has to create its own pool afterwards.
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    if (o.mode == "raw") RunRawAgent(o, identity, pipe_fds[1]);
    // Both agent functions are noreturn, so the child never goes on to the parent's code below.
    RunAgent(o, identity, pipe_fds[1]);
  }
  // The parent must drop its copy of the write end; otherwise the read below would block forever,
  // instead of seeing the end of the pipe, if the child died early.
  close(pipe_fds[1]);
  std::uint16_t port = 0;
  // Blocks until the child has written its port, which also serves as the signal that the agent is
  // listening.
  if (read(pipe_fds[0], &port, sizeof(port)) != sizeof(port)) return 3;
  if (o.mode == "raw") {
    RunRaw(o, port, child);
  } else if (o.mode == "echo") {
    RunEcho(o, port, identity.Pin());
  } else {
    RunBulk(o, port, identity.Pin(), child);
  }
  std::fflush(stdout);
  // The agent has no end of its own, so it is killed once the figures are printed, and waitpid
  // then reaps it so that no zombie remains.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}

}  // namespace
}  // namespace tessal::measurement

int main(int argc, char** argv) {
  tessal::measurement::Options options;
  // Takes arguments in pairs of flag and value. A last flag without a value is ignored, an unknown
  // flag is skipped together with its value, and only "1" turns TLS on.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--mode")
      options.mode = value;
    else if (flag == "--streams")
      options.streams = std::atoi(value.c_str());
    else if (flag == "--direction")
      options.direction = value;
    else if (flag == "--tls")
      options.tls = value == "1";
    else if (flag == "--seconds")
      options.seconds = std::atof(value.c_str());
    else if (flag == "--omit")
      options.omit = std::atof(value.c_str());
    else if (flag == "--rate")
      options.rate = std::atoi(value.c_str());
  }
  return tessal::measurement::Run(options);
}
