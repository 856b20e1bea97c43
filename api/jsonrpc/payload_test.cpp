// One JSON-RPC message in, exact response bytes out: the envelope, batches,
// notifications, aliases, the authentication gate and params errors, run
// through the real dispatcher and ledger operations.

#include "api/jsonrpc/payload.hpp"

#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "api/jsonrpc/envelope.hpp"
#include "api/service/operation.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api {
namespace {

using kelvarn::testing::run_sync;

struct Exchange {
  std::string payload;
  std::string response;  // empty: nothing is sent
};

std::string send(const FrontEnd& state, std::string_view payload) {
  return run_sync(process_jsonrpc_payload(payload, state));
}

void expect_exchanges(const FrontEnd& state, const std::vector<Exchange>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(send(state, c.payload), c.response) << "payload: " << c.payload;
  }
}

std::string error_response(int code, std::string_view message_json, std::string_view id) {
  return std::string(R"({"jsonrpc":"2.0","error":{"code":)") + std::to_string(code) +
         R"(,"message":)" + std::string(message_json) + R"(},"id":)" + std::string(id) + "}";
}

constexpr std::string_view kSpineId = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90";

class JsonRpcPayload : public ::testing::Test {
 protected:
  KelvarnApiService service;
  FrontEnd permissive{service, AuthMode::Permissive};
  FrontEnd enforced{service, AuthMode::Enforced};
};

TEST_F(JsonRpcPayload, EnvelopeErrorsAndNotifications) {
  const std::string version_error_7 =
      error_response(-32600, R"("jsonrpc version must be \"2.0\"")", "7");
  expect_exchanges(
      permissive,
      {
          // Fixed envelope order, sorted keys inside the result.
          {R"({"id":1,"method":"spine.list","jsonrpc":"2.0"})",
           R"({"jsonrpc":"2.0","result":{"count":0,"spine_ids":[]},"id":1})"},
          // Notifications run but answer nothing, whatever their outcome.
          {R"({"jsonrpc":"2.0","method":"spine.list"})", ""},
          {R"({"jsonrpc":"2.0","method":"spine.list","id":null})", ""},
          {R"({"jsonrpc":"2.0","method":"no.such.method"})", ""},
          {R"({"jsonrpc":"1.0","method":"spine.list"})", ""},
          {"{}", ""},
          {R"({"method":7})", ""},
          // A request that cannot be read keeps no id.
          {R"({"id":5})",
           error_response(-32600, R"("invalid request: missing field `jsonrpc`")", "null")},
          {R"({"jsonrpc":"2.0","id":5})",
           error_response(-32600, R"("invalid request: missing field `method`")", "null")},
          {R"({"jsonrpc":2,"method":"spine.list","id":5})",
           error_response(-32600,
                          R"("invalid request: invalid type: integer `2`, expected a string")",
                          "null")},
          // The version error keeps the id and never reaches the dispatcher.
          {R"({"jsonrpc":"1.0","method":"spine.list","id":7})", version_error_7},
          {R"({"jsonrpc":"2.0 ","method":"spine.list","id":7})", version_error_7},
          {R"({"jsonrpc":"1.0","method":"no.such.method","id":7})", version_error_7},
          // Not a request object or batch.
          {"5",
           error_response(-32700, R"("expected JSON-RPC request object or batch array")", "null")},
          {R"("text")",
           error_response(-32700, R"("expected JSON-RPC request object or batch array")", "null")},
          {"null",
           error_response(-32700, R"("expected JSON-RPC request object or batch array")", "null")},
          // Not one complete JSON text.
          {"", error_response(-32700, R"("parse error: invalid JSON")", "null")},
          {R"({"jsonrpc":"2.0","method")",
           error_response(-32700, R"("parse error: invalid JSON")", "null")},
          {R"({"jsonrpc":"2.0","method":"spine.list","id":1} {})",
           error_response(-32700, R"("parse error: invalid JSON")", "null")},
          {std::string(200, '[') + std::string(200, ']'),
           error_response(-32700, R"("parse error: invalid JSON")", "null")},
          {"\xef\xbb\xbf{}", error_response(-32700, R"("parse error: invalid JSON")", "null")},
          // Surrounding whitespace is allowed.
          {" \n{\"jsonrpc\":\"2.0\",\"method\":\"spine.list\",\"id\":1}\r\n ",
           R"({"jsonrpc":"2.0","result":{"count":0,"spine_ids":[]},"id":1})"},
          // The last of repeated keys counts.
          {R"({"jsonrpc":"2.0","method":"nope","method":"spine.list","id":1})",
           R"({"jsonrpc":"2.0","result":{"count":0,"spine_ids":[]},"id":1})"},
      });
}

TEST_F(JsonRpcPayload, IdsAreEchoedAsSent) {
  expect_exchanges(
      permissive,
      {
          {R"({"jsonrpc":"2.0","method":"nope","id":{"z":[1,{"b":2,"a":"\u00e9\n"}],"a":null}})",
           error_response(-32601, R"("method not found: nope")",
                          "{\"a\":null,\"z\":[1,{\"a\":\"\xc3\xa9\\n\",\"b\":2}]}")},
          {R"({"jsonrpc":"2.0","method":"nope","id":"abc"})",
           error_response(-32601, R"("method not found: nope")", R"("abc")")},
          {R"({"jsonrpc":"2.0","method":"nope","id":-0})",
           error_response(-32601, R"("method not found: nope")", "-0.0")},
          {R"({"jsonrpc":"2.0","method":"nope","id":1e23})",
           error_response(-32601, R"("method not found: nope")", "1e+23")},
          {R"({"jsonrpc":"2.0","method":"nope","id":false})",
           error_response(-32601, R"("method not found: nope")", "false")},
      });
}

TEST_F(JsonRpcPayload, Batches) {
  expect_exchanges(
      permissive,
      {
          // An empty batch is one object, not an array.
          {"[]", error_response(-32600, R"("empty batch")", "null")},
          {" [ ] ", error_response(-32600, R"("empty batch")", "null")},
          // Non-objects are notifications: nothing comes back.
          {"[1,2]", ""},
          {"[1]", ""},
          {R"(["2.0"])", ""},
          {R"([{"id":1}])",
           "[" +
               error_response(-32600, R"("invalid request in batch: missing field `jsonrpc`")",
                              "null") +
               "]"},
          // Two requests and a notification: two responses in member order.
          {R"([{"jsonrpc":"2.0","method":"spine.list","id":"a"},)"
           R"({"jsonrpc":"2.0","method":"spine.list"},)"
           R"({"jsonrpc":"2.0","method":"nope","id":2},)"
           R"({"jsonrpc":"1.0","method":"spine.list","id":3},)"
           R"({"jsonrpc":"1.0","method":"spine.list"},)"
           R"({"method":"spine.list","id":4}])",
           "["
           R"({"jsonrpc":"2.0","result":{"count":0,"spine_ids":[]},"id":"a"})"
           "," +
               error_response(-32601, R"("method not found: nope")", "2") + "," +
               error_response(-32600, R"("jsonrpc version must be \"2.0\"")", "3") + "," +
               error_response(-32600, R"("invalid request in batch: missing field `jsonrpc`")",
                              "null") +
               "]"},
          // Notifications only.
          {R"([{"jsonrpc":"2.0","method":"spine.list"},{"jsonrpc":"2.0","method":"nope"}])", ""},
          // Each member is rewritten through the alias table.
          {R"([{"jsonrpc":"2.0","method":"session.get","id":1}])",
           "[" + error_response(-32602, R"("invalid params: missing field `spine_id`")", "1") +
               "]"},
      });
}

// A batch of `members` "spine.create" requests, ids 0 to members - 1.
std::string create_batch(std::size_t members) {
  std::string batch = "[";
  for (std::size_t k = 0; k < members; ++k) {
    if (k > 0) batch += ',';
    const std::string n = std::to_string(k);
    batch +=
        R"({"jsonrpc":"2.0","method":"spine.create","params":{"name":"n","owner":"did:example:)" +
        n + R"("},"id":)" + n + "}";
  }
  return batch + "]";
}

TEST_F(JsonRpcPayload, BatchSizeLimit) {
  const std::string list = R"({"jsonrpc":"2.0","method":"spine.list","id":1})";
  // One member too many: one error, and not one member runs.
  EXPECT_EQ(
      send(permissive, create_batch(kMaxBatchMembers + 1)),
      error_response(-32600, R"("batch of 1001 requests exceeds the limit of 1000")", "null"));
  EXPECT_EQ(send(permissive, list),
            R"({"jsonrpc":"2.0","result":{"count":0,"spine_ids":[]},"id":1})");
  // Invalid JSON stays a parse error, however many members come before the fault.
  EXPECT_EQ(send(permissive, create_batch(kMaxBatchMembers + 1) + ","),
            error_response(-32700, R"("parse error: invalid JSON")", "null"));

  // At the limit every member runs and is answered, in order.
  const nlohmann::json answers =
      nlohmann::json::parse(send(permissive, create_batch(kMaxBatchMembers)));
  ASSERT_EQ(answers.size(), kMaxBatchMembers);
  for (std::size_t k = 0; k < kMaxBatchMembers; ++k) {
    EXPECT_EQ(answers[k]["id"], k);
    EXPECT_TRUE(answers[k].contains("result")) << answers[k];
  }
  EXPECT_TRUE(send(permissive, list).starts_with(R"({"jsonrpc":"2.0","result":{"count":1000,)"));
}

TEST_F(JsonRpcPayload, ArrayMembersAreReadPositionallyAndExecuted) {
  const std::string list = R"({"jsonrpc":"2.0","method":"spine.list","id":1})";
  // A wrong-version notification is not executed.
  EXPECT_EQ(send(permissive, R"([["1.0","spine.create",{"name":"n","owner":"did:example:a"},1]])"),
            "");
  EXPECT_EQ(send(permissive, list),
            R"({"jsonrpc":"2.0","result":{"count":0,"spine_ids":[]},"id":1})");
  // A four-element member (even with an id) is a notification and runs.
  EXPECT_EQ(send(permissive, R"([["2.0","spine.create",{"name":"n","owner":"did:example:a"},1]])"),
            "");
  // A fifth element is too many: the member is dropped unread.
  EXPECT_EQ(
      send(permissive, R"([["2.0","spine.create",{"name":"n","owner":"did:example:b"},1,0]])"), "");
  const std::string listed = send(permissive, list);
  EXPECT_TRUE(listed.starts_with(R"({"jsonrpc":"2.0","result":{"count":1,"spine_ids":[")"))
      << listed;
}

TEST_F(JsonRpcPayload, Aliases) {
  // Every legacy name leads to a served method.
  for (const MethodAlias& alias : method_aliases()) {
    EXPECT_EQ(canonical_method_name(alias.received), alias.canonical);
    EXPECT_NE(find_operation(alias.canonical), nullptr) << alias.received;
  }
  const std::string id = std::string(kSpineId);
  const std::string not_found_result =
      R"({"jsonrpc":"2.0","result":{"found":false,"spine":null},"id":1})";
  for (std::string_view alias : {"ledger.get", "session.get", "ledger.state", "session.state"}) {
    EXPECT_EQ(send(permissive, R"({"jsonrpc":"2.0","method":")" + std::string(alias) +
                                   R"(","params":{"spine_id":")" + id + R"("},"id":1})"),
              not_found_result)
        << alias;
  }
  expect_exchanges(
      permissive,
      {
          // Case matters, and a trailing blank makes another name.
          {R"({"jsonrpc":"2.0","method":"Session.get","id":1})",
           error_response(-32601, R"("method not found: Session.get")", "1")},
          {R"({"jsonrpc":"2.0","method":"spine.get ","id":1})",
           error_response(-32601, R"("method not found: spine.get ")", "1")},
          // A legacy name reaches its canonical method.
          {R"({"jsonrpc":"2.0","method":"permanent-storage.getCommit","params":{"spine_id":")" +
               id + R"(","entry_hash":")" + std::string(64, '0') + R"(","index":0},"id":1})",
           R"({"jsonrpc":"2.0","result":null,"id":1})"},
      });
  // The legacy creation names create a spine.
  const std::string created = send(
      permissive,
      R"({"jsonrpc":"2.0","method":"session.create","params":{"name":"s","owner":"did:example:o"},"id":"c"})");
  EXPECT_TRUE(created.starts_with(R"({"jsonrpc":"2.0","result":{"genesis_hash":[)")) << created;
  EXPECT_TRUE(created.ends_with(R"("},"id":"c"})")) << created;
}

TEST_F(JsonRpcPayload, ParamsErrors) {
  expect_exchanges(
      permissive,
      {
          // A record with no required field takes absent or null params.
          {R"({"jsonrpc":"2.0","method":"spine.list","params":null,"id":1})",
           R"({"jsonrpc":"2.0","result":{"count":0,"spine_ids":[]},"id":1})"},
          {R"({"jsonrpc":"2.0","method":"spine.get","id":1})",
           error_response(-32602, R"("invalid params: missing field `spine_id`")", "1")},
          {R"({"jsonrpc":"2.0","method":"spine.get","params":null,"id":1})",
           error_response(-32602, R"("invalid params: missing field `spine_id`")", "1")},
          {R"({"jsonrpc":"2.0","method":"spine.get","params":5,"id":1})",
           error_response(
               -32602,
               R"("invalid params: invalid type: integer `5`, expected struct GetSpineRequest")",
               "1")},
          // "-0" is a float, which no integer field takes.
          {R"({"jsonrpc":"2.0","method":"entry.list","params":{"spine_id":")" +
               std::string(kSpineId) + R"(","start":-0},"id":1})",
           error_response(-32602,
                          R"("invalid params: invalid type: floating point `-0.0`, expected u64")",
                          "1")},
          {R"({"jsonrpc":"2.0","method":"entry.list","params":{"spine_id":")" +
               std::string(kSpineId) + R"(","limit":-1},"id":1})",
           error_response(-32602, R"("invalid params: invalid value: integer `-1`, expected u64")",
                          "1")},
          // An operation's failure is -32000 with the error's display text.
          {R"({"jsonrpc":"2.0","method":"entry.get_tip","params":{"spine_id":")" +
               std::string(kSpineId) + R"("},"id":1})",
           error_response(-32000, R"("spine not found: )" + std::string(kSpineId) + R"(")", "1")},
      });
}

TEST_F(JsonRpcPayload, EnforcedModeGate) {
  const auto refused = [](std::string_view method) {
    return error_response(-32001,
                          "\"method \\\"" + std::string(method) +
                              "\\\" requires authentication (auth mode: enforced)\"",
                          "1");
  };
  const auto call = [](std::string_view method, std::string_view params = "null") {
    return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" +
           std::string(params) + R"(,"id":1})";
  };
  expect_exchanges(
      enforced,
      {
          // Before params are read, and before the name is looked up.
          {call("spine.get", "5"), refused("spine.get")},
          {call("spine.list"), refused("spine.list")},
          {call("no.such.method"), refused("no.such.method")},
          {call("Health.check"), refused("Health.check")},
          {call("klar.negotiate", R"({"session_id":"s"})"), refused("klar.negotiate")},
          {call("tools.call", R"({"name":"nope"})"), refused("tools.call")},
          {call("permanence.health_check"), refused("permanence.health_check")},
          {call("auth"), refused("auth")},
          // The name refused is the canonical one.
          {call("ledger.get"), refused("spine.get")},
          // Public prefixes pass the gate; a name of no method is then unknown.
          {call("health.foo"), error_response(-32601, R"("method not found: health.foo")", "1")},
          {call("auth."), error_response(-32601, R"("method not found: auth.")", "1")},
          {call("auth.check", R"({"method":"spine.create"})"),
           R"({"jsonrpc":"2.0","result":{"access":"protected","allowed":false,"method":"spine.create","mode":"enforced"},"id":1})"},
      });
  // The same protected call is served in permissive mode.
  EXPECT_EQ(send(permissive, call("spine.list")),
            R"({"jsonrpc":"2.0","result":{"count":0,"spine_ids":[]},"id":1})");
}

// Answers `message` on a loop of its own while `thread` is busy; `meanwhile`
// sees the answer so far once the loop can do nothing more, before the
// thread is let go.
std::optional<std::string> answer_behind_busy_thread(
    asio::thread_pool& thread, const FrontEnd& state, const std::string& message,
    const std::function<void(const std::optional<std::string>&)>& meanwhile) {
  std::latch busy(1);
  asio::post(thread, [&busy] { busy.wait(); });
  asio::io_context ctx;
  std::optional<std::string> answer;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> { answer = co_await process_jsonrpc_payload(message, state); },
      asio::detached);
  ctx.poll();
  meanwhile(answer);
  busy.count_down();
  ctx.run();
  return answer;
}

// Values too large to build or free on a loop are built and freed on the
// service's value thread, and answered the same: the message waits while
// that thread is busy, and goes on once it is free.
TEST_F(JsonRpcPayload, VeryLargeValuesAreBuiltOnTheValueThread) {
  std::string objects = "[{}";
  while (objects.size() < (std::size_t{3} << 19)) objects += ",{}";
  objects += ']';
  const std::string request =
      R"({"jsonrpc":"2.0","method":"spine.status","params":)" + objects + R"(,"id":7})";
  // What a request takes from its value goes back for the value thread to
  // free, whichever way it is answered.
  const std::string messages[] = {
      request,
      "[" + request + R"(,{"jsonrpc":"2.0","method":"spine.list","id":8}])",
      R"({"jsonrpc":"1.0","method":"spine.status","params":)" + objects + R"(,"id":7})",
      R"({"jsonrpc":"2.0","params":)" + objects + R"(,"id":7})",
      R"({"jsonrpc":"2.0","method":"spine.list","extra":)" + objects + R"(,"id":7})",
  };
  asio::thread_pool thread(1);
  KelvarnApiService threaded;
  threaded.set_value_thread(&thread);
  const FrontEnd off_loop{threaded, AuthMode::Permissive};
  for (const std::string& message : messages) {
    SCOPED_TRACE(message.substr(0, 40));
    const std::string expected = send(permissive, message);
    ASSERT_FALSE(expected.empty());

    const auto answer = answer_behind_busy_thread(
        thread, off_loop, message,
        [](const std::optional<std::string>& so_far) { EXPECT_FALSE(so_far); });
    EXPECT_EQ(answer, expected);
  }
  thread.join();
}

// A very large value whose turn on the value thread comes after the service
// began to stop is not built, and its message is not answered.
TEST_F(JsonRpcPayload, AValueQueuedWhenTheServiceStopsIsNotBuilt) {
  std::string message = R"({"jsonrpc":"2.0","method":"spine.status","id":7,"params":[{})";
  while (message.size() < (std::size_t{3} << 19)) message += ",{}";
  message += "]}";
  asio::thread_pool thread(1);
  KelvarnApiService stopping;
  stopping.set_value_thread(&thread);
  const FrontEnd off_loop{stopping, AuthMode::Permissive};
  const auto answer = answer_behind_busy_thread(
      thread, off_loop, message,
      [&stopping](const std::optional<std::string>&) { stopping.set_stopping(); });
  EXPECT_EQ(answer, "");
  thread.join();
}

TEST(JsonRpcResponseWriter, FixedFailureBodies) {
  EXPECT_EQ(kSerializationFailureBody.size(), 92u);
  JsonRpcResponse with_data =
      JsonRpcResponse::failure({-32000, "m", nlohmann::json{{"b", 1}, {"a", 2}}}, 3);
  EXPECT_EQ(
      serialize_jsonrpc_response(with_data),
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"m","data":{"a":2,"b":1}},"id":3})");
}

}  // namespace
}  // namespace kelvarn::api
