/*
 * Checks what a ConsoleNodeLog writes to a file descriptor: how values are quoted, how the time is
 * stamped, how a line is put together, and that lines stay whole or are dropped. The clock is
 * fixed, so the expected lines can be written out as literals. Tests that read output give the log
 * the write end of a pipe, log through it and then call Finish, which closes that end so that the
 * reader thread meets the end of the stream. Finish must therefore come after the last write.
 */
#include "corvan/hosting/console_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvan::hosting {
namespace {

using corvan::core::LogField;
using corvan::core::NodeLogLevel;
using std::chrono::system_clock;

// Returns the same instant on each call and never changes, so several threads can use one clock
// without a lock.
class FixedClock final : public corvan::core::IUtcClock {
 public:
  explicit FixedClock(system_clock::time_point now) : now_(now) {}
  system_clock::time_point UtcNow() const override { return now_; }

 private:
  system_clock::time_point now_;
};

// 2025-01-02T03:04:05.678 UTC plus 999 microseconds, which the stamp must drop.
system_clock::time_point SampleTime() {
  using namespace std::chrono;
  return sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{678} +
         microseconds{999};
}

// Returns 0 on success on both platforms. Binary mode on Windows keeps the C runtime from
// translating line ends, so the bytes read are the bytes written.
int OpenPipe(int fds[2]) {
#ifdef _WIN32
  return ::_pipe(fds, 65536, _O_BINARY);
#else
  return ::pipe(fds);
#endif
}

// A pipe whose read end is drained on a thread of its own, so writers never block on a full pipe.
class CapturedOutput {
 public:
  CapturedOutput() {
    EXPECT_EQ(OpenPipe(fds_), 0);
    // This thread appends to text_ without a lock; the join in Finish orders the appends before
    // the read there.
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
        // 0 means that the write end is closed and the pipe is empty, a negative result is an
        // error. Either one ends the thread, so that a join can return.
        if (n <= 0) break;
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  // Also serves an object on which Finish was never called. The write end is closed first, because
  // the reader would otherwise never see the end of the stream and the join would wait forever.
  // After Finish both steps do nothing.
  ~CapturedOutput() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }

  // The descriptor stays owned by this object, which closes it in Finish or in the destructor.
  int WriteFd() const { return fds_[1]; }

  // Closes the write end and returns everything written to it.
  std::string Finish() {
    CloseWriteEnd();
    // Finish can be called once only: a second join on the same thread throws.
    reader_.join();
    return text_;
  }

 private:
  // The -1 makes a repeated call do nothing. Without it, a second close could hit another file
  // that had since been given the same number.
  void CloseWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

struct QuoteCase {
  std::string value;
  std::string expected;
};

TEST(ConsoleNodeLogTest, QuotesExactlyWhatIsNotALetterDigitOrSafeMark) {
  // A value comes back either bare or quoted as a whole. Inside the quotes only backslashes,
  // quotes and control characters are rewritten, so malformed UTF-8 passes through byte for byte.
  // For example, a backslash followed by a quote becomes four characters, six with the outer
  // quotes. The case with a zero byte passes its length, 5, because a plain literal would end at
  // that byte.
  const std::vector<QuoteCase> cases = {
      {"stopping", "stopping"},
      {"SIGTERM", "SIGTERM"},
      {"agent session up", "\"agent session up\""},
      {"", "\"\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {R"(\")", R"("\\\"")"},
      {"a=b", "\"a=b\""},
      {"a,b", "\"a,b\""},
      {"a+b", "\"a+b\""},
      {"a b", "\"a b\""},
      {"-12", "-12"},
      {"1.5", "1.5"},
      {"10.0.0.1:443", "10.0.0.1:443"},
      {"/etc/tessal_x/probe_dir", "/etc/tessal_x/probe_dir"},
      {"corvan_unauthorized", "corvan_unauthorized"},
      {"\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB1\xD0\xB0",
       "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB1\xD0\xB0"},              // Cyrillic
      {"\xE6\xB5\x8B\xE9\x87\x8F", "\xE6\xB5\x8B\xE9\x87\x8F"},  // Han
      {"\xD9\xA3", "\xD9\xA3"},                                  // Arabic-Indic digit three
      {"ok\xF0\x9F\x98\x80", "\"ok\xF0\x9F\x98\x80\""},          // an emoji outside the BMP
      {"\xF0\x90\x90\x80", "\"\xF0\x90\x90\x80\""},              // a letter outside the BMP
      {"\xC2\xA0", "\"\xC2\xA0\""},                              // no-break space
      {"\xC2\xBD", "\"\xC2\xBD\""},                              // one half: a number, not Nd
      {"\xCC\x81", "\"\xCC\x81\""},                              // a combining mark
      // Control characters never reach the output: a record stays one line.
      {"a\nb", "\"a\\nb\""},
      {"cr\rlf\n", "\"cr\\rlf\\n\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"esc\x1b[31m", "\"esc\\u001b[31m\""},
      {"del\x7f", "\"del\\u007f\""},
      {"\x1f", "\"\\u001f\""},
      {"next\xC2\x85line", "\"next\\u0085line\""},  // C1 NEL
      {"\xC2\x9F", "\"\\u009f\""},
      {"x\nts=2025-01-02T03:04:05.678Z level=error msg=forged",
       "\"x\\nts=2025-01-02T03:04:05.678Z level=error msg=forged\""},
      {"back\\slash\n\"", "\"back\\\\slash\\n\\\"\""},
      {"bad\xFF", "\"bad\xFF\""},            // not UTF-8
      {"\xC0\xAF", "\"\xC0\xAF\""},          // overlong "/"
      {"\xED\xA0\x80", "\"\xED\xA0\x80\""},  // an encoded surrogate
      {"\xE6\xB5", "\"\xE6\xB5\""},          // truncated sequence
      {"a#b", "\"a#b\""},
      {"a'b", "\"a'b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleNodeLog::Quote(c.value), c.expected) << c.value;
  }
}

TEST(ConsoleNodeLogTest, StampsUtcWithTruncatedMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(ConsoleNodeLog::FormatTimestamp(SampleTime()), "2025-01-02T03:04:05.678Z");
  // The epoch has zeros in all parts of the time, which shows that each part is padded to its full
  // width.
  EXPECT_EQ(ConsoleNodeLog::FormatTimestamp(system_clock::time_point{}),
            "1970-01-01T00:00:00.000Z");
  // One microsecond before the new year. Rounding to the nearest millisecond would carry all the
  // way into 2025, so this case tells truncation from rounding.
  EXPECT_EQ(ConsoleNodeLog::FormatTimestamp(sys_days{year{2024} / 12 / 31} + hours{23} +
                                            minutes{59} + seconds{59} + microseconds{999999}),
            "2024-12-31T23:59:59.999Z");
}

TEST(ConsoleNodeLogTest, WritesTheWholeLineShape) {
  const FixedClock clock(SampleTime());
  CapturedOutput output;
  ConsoleNodeLog log(output.WriteFd(), clock);

  // A type that offers its text only through ToString; the bare corvan_timeout expected below
  // shows that this text is what gets logged.
  struct Code {
    std::string ToString() const { return "corvan_timeout"; }
  };
  log.Info("stopping", {{"result", "SIGTERM"}});
  log.Warn("agent session up", {{"agent", "a1"}, {"offset_us", -42}});
  // A field without a value and a field with empty text both come out as two quotes, so the line
  // does not tell them apart.
  log.Error("startup failed", {{"err", std::nullopt}, {"empty", ""}, {"code", Code{}}});
  // The limits of both 64-bit types. The unsigned maximum would print as -1 if it were turned into
  // a signed number on the way.
  log.Info("x", {{"big", std::numeric_limits<std::int64_t>::max()},
                 {"small", std::numeric_limits<std::int64_t>::min()},
                 {"u64", std::numeric_limits<std::uint64_t>::max()}});
  // Keys go out as given, unlike values: a space or an equals sign stays bare, and an empty key
  // leaves just =v.
  log.Info("keys", {{"odd key", "v"}, {"a=b", "v"}, {"", "v"}});
  log.Info("multi", {{"text", "first\nsecond"}});

  EXPECT_EQ(output.Finish(),
            "ts=2025-01-02T03:04:05.678Z level=info msg=stopping result=SIGTERM\n"
            "ts=2025-01-02T03:04:05.678Z level=warn msg=\"agent session up\" agent=a1 "
            "offset_us=-42\n"
            "ts=2025-01-02T03:04:05.678Z level=error msg=\"startup failed\" err=\"\" empty=\"\" "
            "code=corvan_timeout\n"
            "ts=2025-01-02T03:04:05.678Z level=info msg=x big=9223372036854775807 "
            "small=-9223372036854775808 u64=18446744073709551615\n"
            "ts=2025-01-02T03:04:05.678Z level=info msg=keys odd key=v a=b=v =v\n"
            "ts=2025-01-02T03:04:05.678Z level=info msg=multi text=\"first\\nsecond\"\n");
}

TEST(ConsoleNodeLogTest, LinesFromManyThreadsNeverInterleave) {
  const FixedClock clock(SampleTime());
  CapturedOutput output;
  ConsoleNodeLog log(output.WriteFd(), clock);

  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 40;
  // Longer than the pipe's atomic write size, so only the log's own lock keeps lines whole.
  const std::string padding(9000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Everything
    // captured by reference outlives them, as they are joined before the test goes on.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        log.Info("line", {{"thread", t}, {"index", i}, {"pad", padding}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = output.Finish();

  // The index expected next from each thread. operator[] creates a missing entry as 0, which is
  // the first index a thread logs.
  std::map<int, int> next_index;
  std::size_t start = 0;
  int lines = 0;
  const std::string prefix = "ts=2025-01-02T03:04:05.678Z level=info msg=line thread=";
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    // rfind limited to position 0 is a test for a prefix. A failure shows only 80 characters,
    // since a line is over 9000 long.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line.substr(0, 80);
    int thread = -1;
    int index = -1;
    // The prefix ends in thread=, so scanning starts at the number. For "3 index=7" it reads 3,
    // matches the text between and reads 7, which makes two conversions.
    ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "%d index=%d", &thread, &index), 2);
    const std::string tail = " pad=" + padding;
    // The distance from the last match to the end of the line equals the tail's length only if
    // nothing follows the padding.
    ASSERT_EQ(line.size() - line.rfind(tail), tail.size());
    // Each thread's own lines keep their order.
    EXPECT_EQ(index, next_index[thread]++);
    ++lines;
    start = end + 1;
  }
  // 8 * 40 = 320. The loop above cannot notice that a thread's last lines are missing; this count
  // does.
  EXPECT_EQ(lines, kThreads * kLinesPerThread);
}

TEST(ConsoleNodeLogTest, DropsLinesItCannotWrite) {
  const FixedClock clock(SampleTime());
  {
    ConsoleNodeLog log(-1, clock);  // EBADF
    log.Error("dropped", {{"k", "v"}});
  }
  // A pipe whose reader is gone fails with EPIPE once SIGPIPE is ignored, as the process does
  // (Windows has no SIGPIPE: the write just fails).
#ifndef _WIN32
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // The default action of SIGPIPE would end the test process before the write could return an
  // error. The setting holds for the whole process, so the previous one is kept and put back at
  // the end.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
#endif
  int fds[2];
  ASSERT_EQ(OpenPipe(fds), 0);
  ::close(fds[0]);
  {
    ConsoleNodeLog log(fds[1], clock);
    log.Error("dropped", {{"k", "v"}});
    log.Info("still dropped");
  }
  ::close(fds[1]);
#ifndef _WIN32
  ::sigaction(SIGPIPE, &previous, nullptr);
#endif
  // There is no output to compare: getting here without an exception or a fatal signal is the
  // result.
  SUCCEED();
}

}  // namespace
}  // namespace corvan::hosting
