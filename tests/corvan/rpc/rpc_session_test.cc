/*
 * Runs a real RPC session against a peer that the test plays itself: raw JSON goes into one end of
 * an in-memory transport pair, and replies and requests are read back from that same end. The
 * session's read loop runs on a strand of a thread pool while a separate dispatch works through
 * the router's handlers, which note what they did in a shared Recorder. Timeouts follow a manual
 * clock that the tests advance. Each test first wires the pieces, then starts the run, brings the
 * session into a known state by waiting on counters or completions, and checks frames, results and
 * how the run ended. Teardown cancels, opens the gate, waits for the run and disposes, in that
 * order.
 */
#include "corvan/rpc/rpc_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvan/core/completion.h"
#include "corvan/core/io_pool.h"
#include "corvan/core/runtime_test_util.h"
#include "corvan/core/task.h"
#include "corvan/rpc/rpc_records.h"
#include "support/manual_time_source.h"
#include "support/memory_transport.h"

namespace corvan::rpc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using core::CancelSource;
using core::CancelToken;
using core::Result;
using core::Task;
using std::chrono::seconds;
using testing::ManualTimeSource;
using testing::MemoryTransport;

struct Recorder;
using Session = RpcSession<Recorder*>;
using JsonResult = Session::JsonResult;

// What the peer's requests did on the local side.
struct Recorder {
  // Guards `handled` and `sent_at_entry`, which pool threads append to while the test thread
  // reads.
  std::mutex mutex;
  std::vector<std::string> handled;
  std::vector<std::size_t> sent_at_entry;  // frames the local end had sent when a handler began
  core::Completion<void> gate;             // opened by the test; "block" waits for it
  core::Completion<void> entered;          // set when the first "block" begins
  // Number of "overlap" handlers running now; `max_active` keeps the highest number reached, so 1
  // at the end proves that no two ran together.
  std::atomic<int> active{0};
  std::atomic<int> max_active{0};
  // Borrowed, like `local`: the fixture owns both and sets them in Create, before a run can reach
  // a handler.
  Session* session = nullptr;
  MemoryTransport* local = nullptr;

  // Both vectors grow under one lock, so entry i of each belongs to the same handler call.
  // Handlers call this first, which makes the sent count the one at their entry.
  void Record(std::string what) {
    std::lock_guard lock(mutex);
    handled.push_back(std::move(what));
    sent_at_entry.push_back(local->SentCount());
  }
  // Returns a copy, so a test can compare it while handlers go on appending.
  std::vector<std::string> Handled() {
    std::lock_guard lock(mutex);
    return handled;
  }
};

struct Tag {
  // Starts as an empty string rather than nullopt, so a default Tag has a value; the handlers'
  // `value_or("")` covers a missing one.
  std::optional<std::string> tag = std::string();
};
// Maps the single JSON member "tag" to the field, which is what lets handlers and typed requests
// use Tag as params and result.
constexpr auto DescribeJson(core::JsonType<Tag>) {
  using core::JsonField;
  return core::JsonFields(core::JsonNulls::Omit, JsonField{"tag", &Tag::tag});
}

// Spins without a time limit, so a condition that never comes true hangs the test instead of
// failing it. The condition runs on the test thread and has to read state that is safe to share
// with the pool.
template <class F>
void WaitUntil(F done) {
  while (!done()) std::this_thread::yield();
}

// Without the flag the router gets an empty callback. With it, the callback itself throws, which
// AFailingDispatchEndsTheSessionAtOnce uses to make dispatch fail, not just a handler.
std::shared_ptr<RpcRouter<Recorder*>> MakeRouter(bool failing_error_callback = false) {
  RpcRouter<Recorder*>::ErrorCallback on_error;
  if (failing_error_callback) {
    on_error = [](std::string_view, std::exception_ptr) {
      throw std::runtime_error("error callback failed");
    };
  }
  auto router = std::make_shared<RpcRouter<Recorder*>>(std::move(on_error));
  router
      ->On<Tag, Tag>("echo",
                     [](Recorder* r, Tag params, CancelToken) -> awaitable<Result<Tag>> {
                       r->Record("echo:" + params.tag.value_or(""));
                       co_return Result<Tag>::Ok(params);
                     })
      .On<Tag, Tag>("block",
                    [](Recorder* r, Tag params, CancelToken token) -> awaitable<Result<Tag>> {
                      // Recorded before `entered` is set, so once a test's `entered.Get()`
                      // returns, the "block" entry is sure to be in `handled`.
                      r->Record("block:" + params.tag.value_or(""));
                      r->entered.TrySetValue();
                      // Waiting with the token lets a cancelled run end this handler while the
                      // gate is still shut; the shutdown tests depend on that.
                      co_await r->gate.WaitAsync(token);
                      co_return Result<Tag>::Ok(params);
                    })
      .On<Tag, Tag>("overlap",
                    [](Recorder* r, Tag params, CancelToken) -> awaitable<Result<Tag>> {
                      r->Record("overlap:" + params.tag.value_or(""));
                      // fetch_add returns the count before the addition, hence the + 1: the first
                      // handler in sees 1, a second one beside it would see 2.
                      const int now = r->active.fetch_add(1) + 1;
                      int seen = r->max_active.load();
                      // Raises the maximum without a lock. A failed exchange reloads `seen`, so
                      // the loop ends either when `now` is stored or when another handler has
                      // already stored at least as much.
                      while (now > seen && !r->max_active.compare_exchange_weak(seen, now)) {
                      }
                      // Give any other dispatch every chance to run meanwhile.
                      const auto executor = co_await asio::this_coro::executor;
                      // Each post hands the thread back and queues the coroutine again. A
                      // dispatcher that started the next message early would get to run it in one
                      // of these 20 gaps and push `max_active` to 2.
                      for (int i = 0; i < 20; ++i)
                        co_await asio::post(executor, asio::use_awaitable);
                      r->active.fetch_sub(1);
                      co_return Result<Tag>::Ok(params);
                    })
      .On<Tag, boost::json::value>(
          "ask",
          [](Recorder* r, Tag params, CancelToken token) -> awaitable<Result<boost::json::value>> {
            r->Record("ask:" + params.tag.value_or(""));
            // The answer to this request has to come in through the read loop while dispatch is
            // still inside this handler, so it completes only if reading goes on during dispatch.
            JsonResult inner = co_await r->session->RequestAsync(
                "peer.method", boost::json::parse(R"({"from":"handler"})"), token);
            // An error of the inner request becomes this handler's own error; a success without a
            // value is passed on as JSON null.
            if (inner.error) co_return Result<boost::json::value>{{}, inner.error};
            co_return Result<boost::json::value>::Ok(inner.value.value_or(nullptr));
          })
      .On<Tag, Tag>("fail",
                    [](Recorder* r, Tag, CancelToken) -> awaitable<Result<Tag>> {
                      r->Record("fail");
                      throw std::runtime_error("handler failed");
                      // Never reached, but a co_return is what makes the lambda a coroutine: the
                      // exception then surfaces when the handler is awaited, not at the call that
                      // creates it.
                      co_return Result<Tag>::Ok({});
                    })
      .OnNotify<Tag>("note", [](Recorder* r, Tag params, CancelToken) -> awaitable<void> {
        r->Record("note:" + params.tag.value_or(""));
        co_return;
      });
  return router;
}

// Owns everything a session needs and ends it in a fixed order. Tests call Start for a session
// whose loop is already waiting for frames, or Create when something must happen before the run.
class RpcSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Run(); }

  // Cancelling and opening the gate come first, as the wait for the run could otherwise last
  // forever. `run_` is not valid in tests that only used Create. Some tests have opened the gate
  // or disposed the session already, so both steps have to bear being repeated.
  void TearDown() override {
    stop_.Cancel();
    recorder_.gate.TrySetValue();
    if (run_.Valid()) run_.BlockingWait();
    if (session_) core::RunOn(pool_, session_->DisposeAsync());
  }

  // Builds the session without running it, so that a test can queue frames, cancel, or set a
  // binary handler first. The recorder's pointers are filled in here because Record dereferences
  // `local`.
  void Create(std::size_t capacity = 4096, bool failing_error_callback = false,
              RpcSessionOptions options = {}) {
    auto [local, peer] = MemoryTransport::CreatePair(capacity);
    local_ = local;
    peer_ = peer;
    session_ = std::make_unique<Session>(local_, MakeRouter(failing_error_callback), &recorder_,
                                         time_, pool_.GetExecutor(), options);
    recorder_.session = session_.get();
    recorder_.local = local_.get();
  }
  void Start(std::size_t capacity = 4096, bool failing_error_callback = false,
             RpcSessionOptions options = {}) {
    Create(capacity, failing_error_callback, options);
    const auto strand = pool_.MakeStrand();
    run_ = core::Spawn(strand, session_->RunAsync(stop_.Token()));
    // The read loop's first steps run in one go on its strand, up to its wait for a frame: once
    // something posted after it has run there, the loop is waiting in its receive.
    core::Spawn(strand, Nothing()).Get();
  }
  // Does nothing by design: its completion on the strand shows that the steps posted before it
  // have run.
  static boost::asio::awaitable<void> Nothing() { co_return; }

  // Returns when the transport has taken the frame, which says nothing about whether the session
  // has read it. Tests that need that wait on `Queued()`, a completion or a reply.
  void PeerSend(std::string text) {
    core::RunOn(pool_, peer_->SendAsync(RpcFrame::FromText(std::move(text)), {}));
  }
  // Blocks until a frame arrives. If the stream has ended, it reports a failure and returns an
  // empty message, so the caller's checks fail instead of the test crashing.
  RpcMessage PeerReceive() {
    std::optional<RpcFrame> frame = core::RunOn(pool_, peer_->ReceiveAsync({}));
    EXPECT_TRUE(frame.has_value());
    if (!frame) return {};
    EXPECT_EQ(frame->kind, FrameKind::Text);
    std::optional<RpcMessage> message = RpcMessage::Parse(frame->data.Span());
    EXPECT_TRUE(message.has_value()) << frame->data.AsText();
    return message.value_or(RpcMessage{});
  }
  // Gives the frame's exact text, for tests that pin down member order and the "jsonrpc" member as
  // well as the content.
  std::string PeerReceiveText() {
    std::optional<RpcFrame> frame = core::RunOn(pool_, peer_->ReceiveAsync({}));
    EXPECT_TRUE(frame.has_value());
    return frame ? std::string(frame->data.AsText()) : std::string();
  }

  // Spawned on the pool rather than awaited, so the test thread is free to play the peer before it
  // calls Get. Params are an empty object, and a timeout of nullopt leaves the session's default
  // in force.
  Task<JsonResult> Request(std::string method, CancelToken token = {},
                           std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    return core::Spawn(
        pool_.GetExecutor(),
        session_->RequestAsync(std::move(method), boost::json::value(boost::json::object{}), token,
                               timeout));
  }

  // Time running out and the session closing give the same code and message, so this serves both.
  // A failed ASSERT here leaves just this helper, not the calling test.
  static void ExpectTimedOut(const JsonResult& result, const std::string& method) {
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->code, core::ErrorCode::Timeout);
    EXPECT_EQ(result.error->message, method + " timed out or the session closed");
  }

  // Members are destroyed in reverse order, so the pool, clock and recorder outlive the session
  // that was given access to them.
  core::IoPool pool_{4};
  ManualTimeSource time_;
  Recorder recorder_;
  std::shared_ptr<MemoryTransport> local_;
  std::shared_ptr<MemoryTransport> peer_;
  std::unique_ptr<Session> session_;
  CancelSource stop_;
  Task<void> run_;
};

// Each side numbers its own requests. The peer's id 77 is echoed in the reply but leaves the local
// counter alone, so the first local request still gets 1 and the next 2.
TEST_F(RpcSessionTest, RequestIdsStartAtOneWhateverThePeerUses) {
  Start();
  PeerSend(R"({"jsonrpc":"2.0","id":77,"method":"echo","params":{"tag":"a"}})");
  EXPECT_EQ(PeerReceiveText(), R"({"jsonrpc":"2.0","id":77,"result":{"tag":"a"}})");

  Task<JsonResult> first = Request("tessal.clock");
  EXPECT_EQ(PeerReceiveText(), R"({"jsonrpc":"2.0","id":1,"method":"tessal.clock","params":{}})");
  PeerSend(R"({"jsonrpc":"2.0","id":1,"result":{"agent_mono_us":5}})");
  const JsonResult one = first.Get();
  ASSERT_TRUE(one.IsOk());
  EXPECT_EQ(*one.value, boost::json::parse(R"({"agent_mono_us":5})"));

  Task<JsonResult> second = Request("tessal.probe.agents");
  EXPECT_EQ(PeerReceive().id, std::optional<std::int64_t>(2));
  PeerSend(R"({"jsonrpc":"2.0","id":2,"result":[]})");
  EXPECT_TRUE(second.Get().IsOk());
}

TEST_F(RpcSessionTest, LateDuplicateAndUnknownResponsesAreDropped) {
  Start();
  Task<JsonResult> late = Request("m", {}, seconds(1));
  EXPECT_EQ(PeerReceive().id, std::optional<std::int64_t>(1));
  // The timer starts after the write, so receiving the frame does not prove that it exists yet.
  // Advancing before it is pending would let the second pass unnoticed and leave the request
  // waiting.
  time_.WaitForPending(1);
  time_.Advance(seconds(1));
  ExpectTimedOut(late.Get(), "m");
  PeerSend(R"({"id":1,"result":"too late"})");
  PeerSend(R"({"id":99,"result":"nobody asked"})");

  Task<JsonResult> twice = Request("m");
  EXPECT_EQ(PeerReceive().id, std::optional<std::int64_t>(2));
  PeerSend(R"({"id":2,"result":"first"})");
  // The first response settled request 2, so this one finds nobody waiting and must not replace
  // "first".
  PeerSend(R"({"id":2,"result":"second"})");
  const JsonResult result = twice.Get();
  ASSERT_TRUE(result.IsOk());
  EXPECT_EQ(*result.value, boost::json::value("first"));

  // The session is unharmed.
  PeerSend(R"({"id":3,"method":"echo","params":{"tag":"still here"}})");
  EXPECT_EQ(PeerReceiveText(), R"({"jsonrpc":"2.0","id":3,"result":{"tag":"still here"}})");
}

// One peer response and what it should become for both kinds of caller: the untyped one that takes
// any JSON and the typed one that wants a Tag.
struct ResponseCase {
  std::string name;
  std::string response;  // "#" stands for the request's id
  std::optional<core::CorvanError> untyped_error;
  std::optional<std::string> untyped_value;  // JSON text; nothing for no value
  std::optional<core::CorvanError> typed_error;
  std::optional<std::string> typed_tag;
};

// Sends every case twice over one session, first untyped, then typed. Ids therefore keep rising, 1
// and 2 for the first case and 5 and 6 for the third, which is why the response text carries "#"
// and not a number.
TEST_F(RpcSessionTest, ResponsesAsTable) {
  using core::CorvanError;
  using core::ErrorCode;
  // A missing or null result is a success without a value for an untyped caller, but an error for
  // a typed one, which has no Tag to return.
  const CorvanError empty{ErrorCode::Internal, "empty result"};
  const CorvanError unparsed{ErrorCode::Internal, "result could not be parsed"};
  // For errors, a string in `data.code` wins over the numeric code: -32000 with "corvan_x" gives
  // "corvan_x". Without `data`, as with code 1, the result is Internal and the message is kept.
  const std::vector<ResponseCase> cases = {
      {"a result", R"({"id":#,"result":{"tag":"x"}})", std::nullopt, R"({"tag":"x"})", std::nullopt,
       "x"},
      {"a success without result", R"({"id":#})", std::nullopt, std::nullopt, empty, std::nullopt},
      {"a result of null", R"({"id":#,"result":null})", std::nullopt, std::nullopt, empty,
       std::nullopt},
      {"a result of the wrong type", R"({"id":#,"result":[1]})", std::nullopt, "[1]", unparsed,
       std::nullopt},
      {"a member of the wrong type", R"({"id":#,"result":{"tag":5}})", std::nullopt, R"({"tag":5})",
       unparsed, std::nullopt},
      {"an error", R"({"id":#,"error":{"code":-32000,"message":"m","data":{"code":"corvan_x"}}})",
       CorvanError{ErrorCode("corvan_x"), "m"}, std::nullopt,
       CorvanError{ErrorCode("corvan_x"), "m"}, std::nullopt},
      {"result and error count as an error",
       R"({"id":#,"result":{"tag":"x"},"error":{"code":1,"message":"both"}})",
       CorvanError{ErrorCode::Internal, "both"}, std::nullopt,
       CorvanError{ErrorCode::Internal, "both"}, std::nullopt},
  };
  Start();
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool typed : {false, true}) {
      std::optional<Task<JsonResult>> untyped;
      std::optional<Task<Result<Tag>>> typed_task;
      if (typed) {
        typed_task = core::Spawn(pool_.GetExecutor(),
                                 session_->RequestAsync<Tag>("m", Tag{"p"}, CancelToken{}));
      } else {
        untyped = Request("m");
      }
      const RpcMessage request = PeerReceive();
      ASSERT_TRUE(request.id.has_value());
      if (typed) {
        EXPECT_EQ(*request.params, boost::json::parse(R"({"tag":"p"})"));
      }
      std::string response = c.response;
      response.replace(response.find('#'), 1, std::to_string(*request.id));
      PeerSend(response);
      if (typed) {
        const Result<Tag> result = typed_task->Get();
        EXPECT_EQ(result.error, c.typed_error);
        // Where no tag is expected the value is left unchecked; these are the cases in which the
        // error is what matters.
        if (c.typed_tag) {
          EXPECT_EQ(result.value.tag, c.typed_tag);
        }
      } else {
        const JsonResult result = untyped->Get();
        EXPECT_EQ(result.error, c.untyped_error);
        if (c.untyped_value) {
          ASSERT_TRUE(result.value.has_value());
          EXPECT_EQ(*result.value, boost::json::parse(*c.untyped_value));
        } else {
          EXPECT_FALSE(result.value.has_value());
        }
      }
    }
  }
}

// A typed request without params writes `"params":null` rather than leaving the member out. The
// empty object in the response also shows that a Tag can be read without its member.
TEST_F(RpcSessionTest, TypedRequestsAlwaysCarryParams) {
  Start();
  Task<Result<Tag>> request = core::Spawn(
      pool_.GetExecutor(), session_->RequestAsync<Tag>("m", std::optional<Tag>(), CancelToken{}));
  EXPECT_EQ(PeerReceiveText(), R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})");
  PeerSend(R"({"id":1,"result":{}})");
  EXPECT_TRUE(request.Get().IsOk());
}

TEST_F(RpcSessionTest, RequestTimesOutAfterFifteenSecondsCountedFromTheWrite) {
  // One frame fills the way to the peer, so the request's write waits until the peer reads.
  Start(1);
  // With a capacity of one, this empty binary frame takes the only place, and the request's write
  // has to wait behind it.
  core::RunOn(pool_, local_->SendAsync(RpcFrame::FromBinary(SharedBytes::CopyOf({})), {}));
  Task<JsonResult> request = Request("tessal.clock");
  // The filler was the first send to start, so a count of 2 means the request has reached its
  // write.
  WaitUntil([&] { return local_->SendsStarted() >= 2; });
  // Sixty seconds is well past the limit of fifteen; a timer started at the call instead of after
  // the write would have ended the request here.
  time_.Advance(seconds(60));  // while the write waits: no timer runs yet
  EXPECT_EQ(time_.PendingCount(), 0u);
  ASSERT_TRUE(core::RunOn(pool_, peer_->ReceiveAsync({})).has_value());  // the filler
  EXPECT_EQ(PeerReceive().method, std::optional<std::string>("tessal.clock"));
  time_.WaitForPending(1);
  time_.Advance(seconds(14));
  // 14 seconds after the write the request is still open; the next one makes 15 and ends it.
  EXPECT_FALSE(request.IsDone());
  time_.Advance(seconds(1));
  ExpectTimedOut(request.Get(), "tessal.clock");
}

// Advancing two seconds is enough here, where the default would still have thirteen to go.
TEST_F(RpcSessionTest, TheOptionsSetTheDefaultTimeout) {
  Start(4096, false, RpcSessionOptions{256, seconds(2)});
  Task<JsonResult> request = Request("m");
  PeerReceive();
  time_.WaitForPending(1);
  time_.Advance(seconds(2));
  ExpectTimedOut(request.Get(), "m");
}

TEST_F(RpcSessionTest, ClosingTheConnectionFailsWaitingRequestsAtOnce) {
  Start();
  Task<JsonResult> request = Request("tessal.probe.agents");
  PeerReceive();
  peer_->Close();
  ExpectTimedOut(request.Get(), "tessal.probe.agents");
  // The peer closing is a normal end of the run. Cancelling a run that waits in a receive ends it
  // with OperationCanceled instead, as the dispose and shutdown tests show.
  EXPECT_NO_THROW(run_.Get());
  // Once the read loop has ended no response can come: a new request fails at once.
  ExpectTimedOut(Request("tessal.clock").Get(), "tessal.clock");
  // Neither the request that was cut short nor the one refused afterwards may leave a timer
  // behind.
  EXPECT_EQ(time_.PendingCount(), 0u);
  // A caller whose own token is cancelled still gets its cancellation, not a result.
  CancelSource caller;
  caller.Cancel();
  EXPECT_THROW(Request("tessal.clock", caller.Token()).Get(), core::OperationCanceled);
}

// Cancellation by the caller arrives as an exception, while a timeout or a closed session arrives
// as an error inside the result.
TEST_F(RpcSessionTest, TheCallersCancellationReachesTheCaller) {
  Start();
  CancelSource caller;
  Task<JsonResult> request = Request("m", caller.Token());
  PeerReceive();
  caller.Cancel();
  EXPECT_THROW(request.Get(), core::OperationCanceled);
  // A token cancelled before the call ends it before anything is written.
  EXPECT_THROW(Request("m", caller.Token()).Get(), core::OperationCanceled);
  // Just the first request was written; the second ended before its send.
  EXPECT_EQ(local_->SentCount(), 1u);
}

// Fills the path in three stages: dispatch holds "block", the queue holds 256 notes, and the read
// loop holds note 257 until there is room. Whatever comes after that stays in the transport.
TEST_F(RpcSessionTest, TheMessageBeyondAFullQueueWaitsForRoomAndIsNotDropped) {
  Start();
  Task<JsonResult> mine = Request("m");
  PeerReceive();
  PeerSend(R"({"id":1,"method":"block","params":{"tag":"0"}})");
  recorder_.entered.Get();  // the dispatch task holds it; the queue is empty
  for (int i = 1; i <= 257; ++i) {
    PeerSend(R"({"method":"note","params":{"tag":")" + std::to_string(i) + R"("}})");
  }
  // This answers the local request 1. The peer's "block" call also has id 1, which does not clash,
  // since the two directions are numbered apart.
  PeerSend(R"({"id":1,"result":"mine"})");
  // 256 notes queued, the 257th held by the read loop, the response still unread behind it.
  WaitUntil([&] { return local_->Queued() == 1; });
  EXPECT_FALSE(mine.IsDone());

  // Opening the gate lets dispatch take from the queue, which frees the read loop to hand over
  // note 257 and go on to the response.
  recorder_.gate.TrySetValue();
  const JsonResult result = mine.Get();
  ASSERT_TRUE(result.IsOk());
  EXPECT_EQ(*result.value, boost::json::value("mine"));
  EXPECT_EQ(PeerReceiveText(), R"({"jsonrpc":"2.0","id":1,"result":{"tag":"0"}})");
  WaitUntil([&] { return recorder_.Handled().size() == 258; });
  const std::vector<std::string> handled = recorder_.Handled();
  // Index 0 is the "block" entry, so note i stands at index i, and 258 entries are 1 + 257.
  // Equality at each index proves both that nothing was dropped and that order was kept.
  for (int i = 1; i <= 257; ++i) EXPECT_EQ(handled[i], "note:" + std::to_string(i));
}

// The budget counts bytes still queued; the "block" message has left the queue and no longer
// counts. Two notes make 94 bytes, and a third would make 141, over the 100.
TEST_F(RpcSessionTest, TheQueueHoldsAtMostItsByteBudget) {
  RpcSessionOptions options;
  options.inbound_bytes = 100;
  Start(4096, false, options);
  PeerSend(R"({"id":1,"method":"block","params":{"tag":"0"}})");
  recorder_.entered.Get();  // the dispatch task holds it; the queue is empty
  const std::string note = R"({"method":"note","params":{"tag":"0123456789"}})";  // 47 bytes
  for (int i = 0; i < 4; ++i) PeerSend(note);
  // Two notes fit the 100 bytes; the third waits in the read loop, the fourth unread behind it.
  WaitUntil([&] { return local_->Queued() == 1; });
  EXPECT_EQ(recorder_.Handled(), (std::vector<std::string>{"block:0"}));

  recorder_.gate.TrySetValue();
  WaitUntil([&] { return recorder_.Handled().size() == 5; });
  EXPECT_EQ(local_->Queued(), 0u);
}

// Each frame here is 24 bytes against a budget of 10. Waiting for enough room would never end, so
// a frame that is too large has to be let in when the queue is empty.
TEST_F(RpcSessionTest, AFrameAboveTheByteBudgetIsTakenAlone) {
  RpcSessionOptions options;
  options.inbound_bytes = 10;
  Start(4096, false, options);
  for (int i = 1; i <= 3; ++i) {
    PeerSend(R"({"id":)" + std::to_string(i) + R"(,"method":"echo"})");
  }
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(PeerReceive().id, std::optional<std::int64_t>(i));
}

// Sends broken JSON, a batch array, a string id, a bare null and a binary frame with no handler
// set. None gets a reply, not even an error, as the reply to id 2 comes directly after the one to
// id 1.
TEST_F(RpcSessionTest, FramesThatAreNoMessageAreSkipped) {
  Start();
  PeerSend(R"({"id":1,"method":"echo","params":{"tag":"a"}})");
  PeerSend("{not json");
  PeerSend(R"([{"id":5,"method":"echo"}])");
  PeerSend(R"({"id":"6","method":"echo"})");
  PeerSend("null");
  core::RunOn(pool_, peer_->SendAsync(RpcFrame::FromBinary(SharedBytes::CopyOf({})), {}));
  PeerSend(R"({"id":2,"method":"echo","params":{"tag":"b"}})");
  EXPECT_EQ(PeerReceiveText(), R"({"jsonrpc":"2.0","id":1,"result":{"tag":"a"}})");
  EXPECT_EQ(PeerReceiveText(), R"({"jsonrpc":"2.0","id":2,"result":{"tag":"b"}})");
  EXPECT_EQ(recorder_.Handled(), (std::vector<std::string>{"echo:a", "echo:b"}));
}

TEST_F(RpcSessionTest, AHandlerMayRequestOnTheSameSession) {
  Start();
  PeerSend(R"({"id":5,"method":"ask","params":{"tag":"q"}})");
  // The handler's own request goes out, with the local id 1, before the peer's request 5 has been
  // answered.
  const RpcMessage inner = PeerReceive();
  EXPECT_EQ(inner.id, std::optional<std::int64_t>(1));
  EXPECT_EQ(inner.method, std::optional<std::string>("peer.method"));
  PeerSend(R"({"id":1,"result":{"answer":42}})");
  EXPECT_EQ(PeerReceiveText(), R"({"jsonrpc":"2.0","id":5,"result":{"answer":42}})");
}

TEST_F(RpcSessionTest, DispatchRunsOneMessageAtATimeAndRepliesBeforeTheNext) {
  Start();
  for (int i = 1; i <= 5; ++i) {
    PeerSend(R"({"id":)" + std::to_string(i) + R"(,"method":"overlap","params":{"tag":")" +
             std::to_string(i) + R"("}})");
  }
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(PeerReceive().id, std::optional<std::int64_t>(i));
  }
  EXPECT_EQ(recorder_.max_active.load(), 1);
  // Taken because `sent_at_entry` is read directly here, without an accessor like Handled that
  // locks.
  std::lock_guard lock(recorder_.mutex);
  // Each handler began after the reply of the one before had been written.
  EXPECT_EQ(recorder_.sent_at_entry, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST_F(RpcSessionTest, ShutdownWithAFullQueueAnswersNothingQueued) {
  Start();
  PeerSend(R"({"id":1,"method":"block"})");
  recorder_.entered.Get();
  for (int i = 1; i <= 300; ++i)
    PeerSend(R"({"id":)" + std::to_string(i + 1) + R"(,"method":"echo"})");
  // Of the 300 requests 256 sit in the queue and one is held by the read loop, so 43 remaining in
  // the transport means that both are full.
  WaitUntil([&] { return local_->Queued() == 300 - 257; });
  stop_.Cancel();
  EXPECT_THROW(run_.Get(), core::OperationCanceled);
  EXPECT_EQ(peer_->Queued(), 0u);  // no reply, not even to the running handler
  EXPECT_EQ(recorder_.Handled(), (std::vector<std::string>{"block:"}));
}

TEST_F(RpcSessionTest, MessagesQueuedWhenTheConnectionEndsAreNotAnswered) {
  Start();
  PeerSend(R"({"id":1,"method":"block"})");
  recorder_.entered.Get();
  PeerSend(R"({"id":2,"method":"echo"})");
  PeerSend(R"({"method":"note"})");
  // An empty transport means the read loop has taken both messages, so they are lost from the
  // session's own queue and not for want of being read.
  WaitUntil([&] { return local_->Queued() == 0; });
  peer_->Close();
  EXPECT_NO_THROW(run_.Get());
  // The gate was never opened, so the run could end only because the waiting "block" handler was
  // cancelled.
  EXPECT_EQ(recorder_.Handled(), (std::vector<std::string>{"block:"}));
  EXPECT_FALSE(core::RunOn(pool_, peer_->ReceiveAsync({})).has_value());
}

TEST_F(RpcSessionTest, AnAlreadyCancelledRunReadsNothingAndEndsNormally) {
  Create();
  PeerSend(R"({"id":1,"method":"echo"})");
  stop_.Cancel();
  EXPECT_NO_THROW(core::RunOn(pool_, session_->RunAsync(stop_.Token())));
  // The frame is still in the transport: the token is checked before the first receive.
  EXPECT_EQ(local_->Queued(), 1u);
  EXPECT_TRUE(recorder_.Handled().empty());
  // A session runs once. Even a run that read nothing uses up that one chance.
  EXPECT_THROW(core::RunOn(pool_, session_->RunAsync({})), core::InvalidOperation);
}

TEST_F(RpcSessionTest, DisposeEndsTheRunAndClosesTheTransport) {
  Start();
  Task<JsonResult> request = Request("m");
  PeerReceive();
  core::RunOn(pool_, session_->DisposeAsync());
  EXPECT_THROW(run_.Get(), core::OperationCanceled);  // it was waiting in a receive
  ExpectTimedOut(request.Get(), "m");
  EXPECT_TRUE(local_->Disposed());
  // After disposal this error takes the place of the InvalidOperation that a second run would
  // otherwise give.
  EXPECT_THROW(core::RunOn(pool_, session_->RunAsync({})), core::ObjectDisposed);
}

// Uses Create because the handler has to be set before the run starts.
TEST_F(RpcSessionTest, BinaryFramesGoToTheHandlerAndItsFailureEndsTheRun) {
  Create();
  std::vector<std::vector<std::uint8_t>> seen;
  session_->SetOnBinaryFrame([&seen](SharedBytes payload, CancelToken) -> awaitable<void> {
    // Stored before the throw below, so the failing payload appears in `seen` too. The vector has
    // no lock; the test reads it after `run_.Get()` has returned.
    seen.emplace_back(payload.Span().begin(), payload.Span().end());
    if (payload.size() == 3) throw core::InvalidData("bad frame");
    co_return;
  });
  run_ = core::Spawn(pool_.MakeStrand(), session_->RunAsync(stop_.Token()));
  const std::vector<std::uint8_t> one = {1};
  const std::vector<std::uint8_t> three = {1, 2, 3};
  core::RunOn(pool_, peer_->SendAsync(RpcFrame::FromBinary(SharedBytes::CopyOf(one)), {}));
  // The reply shows that a binary frame handled without error leaves the run going, and text
  // frames still pass.
  PeerSend(R"({"id":1,"method":"echo","params":{"tag":"between"}})");
  EXPECT_EQ(PeerReceiveText(), R"({"jsonrpc":"2.0","id":1,"result":{"tag":"between"}})");
  core::RunOn(pool_, peer_->SendAsync(RpcFrame::FromBinary(SharedBytes::CopyOf(three)), {}));
  EXPECT_THROW(run_.Get(), core::InvalidData);
  EXPECT_EQ(seen, (std::vector<std::vector<std::uint8_t>>{one, three}));
}

TEST_F(RpcSessionTest, AFailingDispatchEndsTheSessionAtOnce) {
  Start(4096, /*failing_error_callback=*/true);
  Task<JsonResult> request = Request("m");
  PeerReceive();
  // Unreadable params are a reply, not a failure of the router.
  PeerSend(R"({"id":1,"method":"echo","params":{"tag":1}})");
  EXPECT_NE(PeerReceiveText().find("params could not be parsed"), std::string::npos);
  // A failing handler makes the error callback throw, which the router passes on: the session
  // ends although the connection is still open.
  PeerSend(R"({"id":2,"method":"fail"})");
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message, then rethrows so that EXPECT_THROW can check the
          // type.
          run_.Get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "error callback failed");
          throw;
        }
      },
      std::runtime_error);
  ExpectTimedOut(request.Get(), "m");
  // The request that failed got no reply before the session ended.
  EXPECT_EQ(peer_->Queued(), 0u);
}

}  // namespace
}  // namespace corvan::rpc
