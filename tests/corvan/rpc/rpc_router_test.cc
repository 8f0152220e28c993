/*
 * Tests the table that maps method names to typed handlers and turns what a handler does into a
 * reply message. A text is parsed into a message, dispatched on a thread pool and, if there is a
 * reply, written back as JSON for comparison. Handlers record their calls in a shared context
 * object, and a failure callback records the methods whose handlers threw, so a test can see what
 * ran as well as what was answered. Routes have to be registered before the first dispatch.
 */
#include "corvan/rpc/rpc_router.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvan/core/completion.h"
#include "corvan/core/io_pool.h"
#include "corvan/core/runtime_test_util.h"
#include "corvan/core/task.h"
#include "corvan/rpc/rpc_records.h"

namespace corvan::rpc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using core::CancelToken;
using core::Result;

// A record without members, for handlers that take no params or have nothing to return.
struct NoParams {};
constexpr auto DescribeJson(core::JsonType<NoParams>) {
  // The type is spelled out because there is no field from which it could be deduced.
  return core::JsonFields<NoParams>(core::JsonNulls::Omit);
}

// The context object handed to handlers by reference. Its entries show which handler ran and with
// what input.
struct Calls {
  std::vector<std::string> handled;
};

// Some callers below dereference the result without a check, so they have to pass text that is
// known to parse.
std::optional<RpcMessage> ParseText(std::string_view text) {
  return RpcMessage::Parse(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Builds a router with a request route whose outcome is chosen by params.type, a notification
// route and a route that succeeds with no value. The recorded lists are read only after RunOn has
// returned the reply, when the handler is finished.
class RpcRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_.Run();
    // The callback gets the method name and the exception. The wire reply says only "internal
    // error", so this is where the real cause can be seen.
    router_ = std::make_shared<RpcRouter<Calls>>(
        [this](std::string_view method, std::exception_ptr failure) {
          errors_.emplace_back(method);
          EXPECT_TRUE(failure);
        });
    router_
        ->On<StateSyncParams, StateSyncResult>(
            "corvan.state.sync",
            [](Calls& calls, StateSyncParams params,
               CancelToken) -> awaitable<Result<StateSyncResult>> {
              // Recorded before any branch, so calls that throw or fail below still leave an
              // entry.
              calls.handled.push_back("sync:" + params.type.value_or("<null>"));
              // The text must not turn up in a reply; the expected "internal error" in the table
              // proves that it is held back.
              if (params.type == "throw") throw std::runtime_error("secret handler text");
              if (params.type == "cancel") throw core::OperationCanceled();
              if (params.type == "timeout") {
                // Returning a failure differs from throwing: the code and message reach the caller
                // as they are, and the failure callback is not called.
                co_return Result<StateSyncResult>::Fail(core::ErrorCode::Timeout, "too slow");
              }
              if (params.type == "invalid") {
                co_return Result<StateSyncResult>::Fail(core::ErrorCode::InvalidParams,
                                                        "line_task_set could not be parsed");
              }
              StateSyncResult result;
              result.applied_version = params.version;
              co_return Result<StateSyncResult>::Ok(std::move(result));
            })
        .OnNotify<OutboxAckParams>(
            "corvan.outbox.ack",
            [](Calls& calls, OutboxAckParams params, CancelToken) -> awaitable<void> {
              // Thrown before the call is recorded, which is why the table expects no handled
              // entry for null ids although the handler did run.
              if (!params.ids) throw std::runtime_error("null ids");
              calls.handled.push_back("ack:" + std::to_string(params.ids->size()));
              co_return;
            })
        .On<NoParams, std::optional<StateSyncResult>>(
            "null.result",
            [](Calls& calls, NoParams,
               CancelToken) -> awaitable<Result<std::optional<StateSyncResult>>> {
              calls.handled.push_back("null");
              // A success whose value is empty, not a failure: a request for it is answered with
              // "result":null.
              co_return Result<std::optional<StateSyncResult>>::Ok(std::nullopt);
            });
  }

  // Sends one text through parsing, dispatch and writing. An empty return normally means that no
  // reply was due; text that does not parse also returns empty, but fails the test first.
  std::optional<std::string> Dispatch(std::string_view text, CancelToken token = {}) {
    std::optional<RpcMessage> message = ParseText(text);
    EXPECT_TRUE(message.has_value()) << text;
    if (!message) return std::nullopt;
    std::optional<RpcMessage> reply =
        core::RunOn(pool_, router_->DispatchAsync(calls_, std::move(*message), token));
    if (!reply) return std::nullopt;
    return core::ToJson(*reply);
  }

  // Declared first and so destroyed last, after the router and the records that handlers write to.
  core::IoPool pool_{2};
  std::shared_ptr<RpcRouter<Calls>> router_;
  Calls calls_;
  std::vector<std::string> errors_;
};

struct RouteCase {
  std::string name;
  std::string message;
  // No value means that nothing may be sent back.
  std::optional<std::string> reply;
  std::vector<std::string> handled;
  // Empty by default, so only cases in which a handler throws need to name a method here.
  std::vector<std::string> errors = {};
};

TEST_F(RpcRouterTest, RepliesAsTable) {
  // Unknown methods and unreadable params are answered with an error when the message has an id
  // and are dropped in silence when it has none. Neither counts as a handler failure, so errors
  // stays empty for them. A thrown exception always adds the method to errors, with or without an
  // id.
  const std::vector<RouteCase> cases = {
      {"unknown method with id 4",
       R"({"jsonrpc":"2.0","id":4,"method":"no.such","params":{}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"unknown method no.such",)"
       R"("data":{"code":"corvan_unsupported"}}})",
       {}},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"no.such"})", std::nullopt, {}},
      {"method names are case-sensitive",
       R"({"id":1,"method":"Corvan.State.Sync"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,)"
       R"("message":"unknown method Corvan.State.Sync","data":{"code":"corvan_unsupported"}}})",
       {}},
      {"neither method nor id is a notification of the empty name",
       R"({"params":{}})",
       std::nullopt,
       {}},
      {"params as an array",
       R"({"id":2,"method":"corvan.state.sync","params":[1]})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"params could not be parsed",)"
       R"("data":{"code":"corvan_invalid_params"}}})",
       {}},
      {"params as a string",
       R"({"id":2,"method":"corvan.state.sync","params":"x"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"params could not be parsed",)"
       R"("data":{"code":"corvan_invalid_params"}}})",
       {}},
      {"a member of the wrong type",
       R"({"id":2,"method":"corvan.state.sync","params":{"version":"1"}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"params could not be parsed",)"
       R"("data":{"code":"corvan_invalid_params"}}})",
       {}},
      {"no params read as {}",
       R"({"id":5,"method":"corvan.state.sync"})",
       R"({"jsonrpc":"2.0","id":5,"result":{"applied_version":0,"rejected":[]}})",
       {"sync:"}},
      {"null params read as {}",
       R"({"id":6,"method":"corvan.state.sync","params":null})",
       R"({"jsonrpc":"2.0","id":6,"result":{"applied_version":0,"rejected":[]}})",
       {"sync:"}},
      {"a typed result",
       R"({"id":7,"method":"corvan.state.sync","params":{"type":"x","version":9}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"applied_version":9,"rejected":[]}})",
       {"sync:x"}},
      {"a notification route called as a request answers {}",
       R"({"id":8,"method":"corvan.outbox.ack","params":{"ids":["a"]}})",
       R"({"jsonrpc":"2.0","id":8,"result":{}})",
       {"ack:1"}},
      {"a notification gets no reply",
       R"({"method":"corvan.outbox.ack","params":{"ids":[]}})",
       std::nullopt,
       {"ack:0"}},
      {"a throwing handler gives internal error, never its own text",
       R"({"id":9,"method":"corvan.state.sync","params":{"type":"throw"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"internal error",)"
       R"("data":{"code":"corvan_internal"}}})",
       {"sync:throw"},
       {"corvan.state.sync"}},
      {"a cancellation without a cancelled token is a failure like any other",
       R"({"id":10,"method":"corvan.state.sync","params":{"type":"cancel"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"internal error",)"
       R"("data":{"code":"corvan_internal"}}})",
       {"sync:cancel"},
       {"corvan.state.sync"}},
      {"a throwing notification handler leaves no trace on the wire",
       R"({"method":"corvan.outbox.ack","params":{"ids":null}})",
       std::nullopt,
       {},
       {"corvan.outbox.ack"}},
      {"unreadable notification params",
       R"({"method":"corvan.outbox.ack","params":{"ids":"a"}})",
       std::nullopt,
       {}},
      {"a handler's timeout error keeps its message",
       R"({"id":11,"method":"corvan.state.sync","params":{"type":"timeout"}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32000,"message":"too slow",)"
       R"("data":{"code":"corvan_timeout"}}})",
       {"sync:timeout"}},
      {"a handler's invalid-params error keeps its message",
       R"({"id":12,"method":"corvan.state.sync","params":{"type":"invalid"}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,)"
       R"("message":"line_task_set could not be parsed","data":{"code":"corvan_invalid_params"}}})",
       {"sync:invalid"}},
      {"a null value is answered with result null",
       R"({"id":13,"method":"null.result"})",
       R"({"jsonrpc":"2.0","id":13,"result":null})",
       {"null"}},
      {"a null type reads without a value",
       R"({"id":14,"method":"corvan.state.sync","params":{"type":null,"version":1}})",
       R"({"jsonrpc":"2.0","id":14,"result":{"applied_version":1,"rejected":[]}})",
       {"sync:<null>"}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all cases in this loop, so entries from the previous case would
    // otherwise be counted again.
    calls_.handled.clear();
    errors_.clear();
    EXPECT_EQ(Dispatch(c.message), c.reply);
    EXPECT_EQ(calls_.handled, c.handled);
    EXPECT_EQ(errors_, c.errors);
  }
}

TEST_F(RpcRouterTest, AMessageBuiltWithNullParamsReadsThemAsAnEmptyObject) {
  // A request built in code keeps its params present even when they are JSON null.
  RpcMessage message =
      RpcMessage::Request(6, "corvan.state.sync", std::optional<StateSyncParams>());
  ASSERT_TRUE(message.params.has_value());
  ASSERT_TRUE(message.params->is_null());
  const std::optional<RpcMessage> reply =
      core::RunOn(pool_, router_->DispatchAsync(calls_, std::move(message), {}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(core::ToJson(*reply),
            R"({"jsonrpc":"2.0","id":6,"result":{"applied_version":0,"rejected":[]}})");
  EXPECT_EQ(calls_.handled, (std::vector<std::string>{"sync:"}));
}

// Two signals fix the order: entered shows that the handler is running, and never is left
// uncompleted, so only the token can end the wait. Cancelling then has to come out of the dispatch
// as an exception.
TEST_F(RpcRouterTest, CancellationOfTheTokenPropagates) {
  core::Completion<void> entered;
  // Built without a failure callback, which shows that the callback is optional.
  auto router = std::make_shared<RpcRouter<Calls>>();
  router->On<NoParams, NoParams>(
      "slow", [&entered](Calls&, NoParams, CancelToken token) -> awaitable<Result<NoParams>> {
        entered.TrySetValue();
        core::Completion<void> never;
        co_await never.WaitAsync(token);
        co_return Result<NoParams>::Ok({});
      });
  core::CancelSource cancel;
  auto message = ParseText(R"({"id":1,"method":"slow"})");
  core::Task<std::optional<RpcMessage>> dispatch = core::Spawn(
      pool_.GetExecutor(), router->DispatchAsync(calls_, std::move(*message), cancel.Token()));
  // Waits until the handler has started. Cancelling earlier could stop the dispatch before the
  // handler ran, and the wait inside it would not be tested.
  entered.Get();
  cancel.Cancel();
  // With a cancelled token the exception reaches the caller. In the table above, the same
  // exception type without a cancelled token becomes an internal error reply.
  EXPECT_THROW(dispatch.Get(), core::OperationCanceled);
}

TEST_F(RpcRouterTest, ALaterRegistrationReplacesTheRoute) {
  auto router = std::make_shared<RpcRouter<Calls>>();
  // Makes handlers that differ only in the version they return, so the reply shows which
  // registration answered: 2, the later one.
  auto handler = [](std::int64_t version) {
    // version is captured by value because the outer parameter is gone when the handler runs. The
    // coroutine reads it through the closure object, so that object must outlive the call.
    return [version](Calls&, StateSyncParams, CancelToken) -> awaitable<Result<StateSyncResult>> {
      StateSyncResult result;
      result.applied_version = version;
      co_return Result<StateSyncResult>::Ok(std::move(result));
    };
  };
  router->On<StateSyncParams, StateSyncResult>("corvan.state.sync", handler(1));
  router->On<StateSyncParams, StateSyncResult>("corvan.state.sync", handler(2));
  auto reply = core::RunOn(
      pool_,
      router->DispatchAsync(calls_, *ParseText(R"({"id":3,"method":"corvan.state.sync"})"), {}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(core::ToJson(*reply),
            R"({"jsonrpc":"2.0","id":3,"result":{"applied_version":2,"rejected":[]}})");
  // The table is read-only once dispatching has begun.
  auto late = [&] { router->On<StateSyncParams, StateSyncResult>("late", handler(3)); };
  EXPECT_THROW(late(), core::InvalidOperation);
}

// TryParse reports success by its return value and puts the record into out. The same out is used
// for three calls in a row, to show what each one does to an earlier value.
TEST(RpcRouterParseTest, TryParseReadsAbsentParamsAsAnEmptyObject) {
  std::optional<StateSyncParams> out;
  EXPECT_TRUE(RpcRouter<Calls>::TryParse<StateSyncParams>(std::nullopt, out));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->version, 0);
  EXPECT_FALSE(out->doc.HasValue());
  // A failed read also clears out, so the record from the call before cannot be mistaken for a new
  // one.
  EXPECT_FALSE(
      RpcRouter<Calls>::TryParse<StateSyncParams>(boost::json::parse(R"({"version":true})"), out));
  EXPECT_FALSE(out.has_value());
  // Params given as JSON null read like absent ones: every member at its default.
  EXPECT_TRUE(RpcRouter<Calls>::TryParse<StateSyncParams>(boost::json::value(nullptr), out));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->type, std::optional<std::string>(""));
  EXPECT_FALSE(out->doc.HasValue());
  // Even when the target type is itself optional, null is read as an empty object. The inner
  // optional therefore holds a record of defaults and is not empty.
  std::optional<std::optional<StateSyncParams>> maybe;
  EXPECT_TRUE(RpcRouter<Calls>::TryParse<std::optional<StateSyncParams>>(
      boost::json::value(nullptr), maybe));
  ASSERT_TRUE(maybe.has_value());
  EXPECT_TRUE(maybe->has_value());
  EXPECT_EQ(core::ToJson(RpcRouter<Calls>::EmptyObject()), "{}");
}

}  // namespace
}  // namespace corvan::rpc
