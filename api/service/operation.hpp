#pragma once
// The operation table: every method the service answers described once, by
// its names on both front ends, the mode in which it holds the service lock,
// who may call it, and how its request is bound to it. Front ends find an
// operation here, apply the gate (access.hpp), bind its request and hand it
// to run_operation, which takes the lock in the operation's mode (writes go
// through the service's write path); operation bodies take no lock unless
// their mode declares that they do. The few methods that the JSON-RPC front
// end answers from its own state have rows here too, without a binding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "core/descriptors/capability_document.hpp"
#include "core/json/nlohmann.hpp"
#include "core/json/source.hpp"
#include "core/json/writer.hpp"
#include "core/runtime/memory_budget.hpp"
#include "core/service/write_path.hpp"

namespace kelvarn::core::tools {
struct Tool;
}

namespace kelvarn::api {

// How an operation holds the service lock. Read and Write are taken by
// run_operation around the whole operation; the other modes declare what an
// operation does instead, so the table shows every exception.
enum class LockMode : std::uint8_t {
  Read,   // shared, for the whole operation
  Write,  // exclusive, through the write path
  // Reads no ledger state: runs without the lock.
  Unlocked,
  // Appends to a system ledger under the read lock, taken by run_operation,
  // and that ledger's own mutex, taken by the operation after it.
  ReadPlusLedgerMutex,
  // Takes the read lock itself to copy what it needs, then works on the copy
  // without the lock.
  SelfReadThenUnlocked,
  // Takes the read lock itself and gives up waiting for it at the service's
  // health deadline.
  SelfReadWithinDeadline,
  // Takes the write lock itself twice; another writer may come between the
  // two holds.
  SelfWriteTwice,
  // "tools.call": the called method's row decides, as the method runs as a
  // request of its own.
  AsCalledMethod,
};

// Whether an operation in `mode` writes: it waits behind other writes for the
// write lock or for a ledger's mutex, and may hold them across a peer call.
// "tools.call" counts as one, since the method it calls may write.
constexpr bool writes(LockMode mode) {
  switch (mode) {
    case LockMode::Write:
    case LockMode::SelfWriteTwice:
    case LockMode::ReadPlusLedgerMutex:
    case LockMode::AsCalledMethod:
      return true;
    case LockMode::Read:
    case LockMode::Unlocked:
    case LockMode::SelfReadThenUnlocked:
    case LockMode::SelfReadWithinDeadline:
      return false;
  }
  return true;
}

// Who may call a method while authentication is enforced.
enum class Access : std::uint8_t { Public, Protected };

// The methods that the JSON-RPC front end answers itself, from its own state
// (its mode, its socket path, its documents, its dispatcher for "tools.call"),
// which operations here cannot see. Their rows carry their facts like every
// other row, and no binding.
enum class FrontEndMethod : std::uint8_t {
  None,  // an operation, bound and run through its row
  AuthMode,
  AuthCheck,
  AuthPeerInfo,
  CapabilitiesList,
  IdentityGet,
  ToolsList,
  ToolsCall,
  LifecycleStatus,
  VantidAnnounce,
};

// What the table says of one method.
struct MethodFacts {
  std::string_view method;    // the JSON-RPC method name
  std::string_view rpc_name;  // the binary-RPC operation name; empty for none
  LockMode mode;
  Access access = Access::Protected;
  bool in_registry = true;  // named in the published method registry
  // The catalogue's tool that calls the method (core/descriptors/tool_schemas.hpp);
  // null for none.
  const core::tools::Tool* tool = nullptr;
  // What the capability document publishes of the method, when it does: its
  // cost estimate, and the method it depends on.
  std::optional<core::CostEstimate> cost;
  std::string_view depends_on;
};

// One operation with its request bound, ready to run once. Lives with its
// caller until it has run; the outcome stays in it.
class BoundOperation : public core::WriteJob {
 public:
  explicit BoundOperation(KelvarnApiService svc) : svc_(std::move(svc)) {}
  virtual ~BoundOperation() = default;

  const KelvarnApiService& service() const { return svc_; }

  // Runs the operation; the lock is held in the operation's mode.
  asio::awaitable<void> run() override = 0;

  // After the run: the operation's error, or null when it succeeded.
  virtual const ApiError* error() const = 0;
  // After a successful run: the result as JSON text, object keys sorted
  // (the JSON-RPC rendering). Past `limit` bytes the text is counted, not
  // kept (core::json::TextWriter): the length of the whole text.
  virtual std::size_t append_result_json(std::string& out,
                                         std::size_t limit = core::json::kNoTextLimit) const = 0;
  // After a successful run: the result as compact JSON text with every
  // record's members in declaration order (the binary-RPC rendering). A
  // limit as above.
  virtual std::size_t append_result_declared(
      std::string& out, std::size_t limit = core::json::kNoTextLimit) const = 0;

  // For a batch, whose answer holds one item per item of its request: how
  // many items the request holds, and the most text one item of the answer
  // can take in the binary-RPC rendering, its separator included. Zero for
  // every other operation.
  virtual std::size_t batch_items() const { return 0; }
  virtual std::size_t largest_answer_item() const { return 0; }
  // For a write whose answer echoes fields of its request: the text its
  // answer takes in the binary-RPC rendering, as far as the request tells
  // before it runs. Zero for every other operation.
  virtual std::size_t echoed_answer_text() const { return 0; }

 protected:
  KelvarnApiService svc_;
};

using BoundOperationPtr = std::unique_ptr<BoundOperation>;

struct OperationRow : MethodFacts {
  FrontEndMethod front_end = FrontEndMethod::None;
  // Reads JSON-RPC params (null when absent) into the operation's request;
  // the reader's message when they cannot be read. Null for a method that the
  // front end answers itself.
  std::expected<BoundOperationPtr, std::string> (*bind_json)(KelvarnApiService svc,
                                                             const nlohmann::json& params);
  // Reads the operation's request record from a source positioned at it and
  // binds it; false, with the source's error set, when it cannot be read.
  // Null when the operation has no binary-RPC name.
  bool (*bind_source)(const KelvarnApiService& svc, core::json::Source& source,
                      BoundOperationPtr& out);
};

// Each family's rows, defined beside its operations; together they are the
// table.
std::span<const OperationRow> spine_operations();
std::span<const OperationRow> entry_operations();
std::span<const OperationRow> certificate_operations();
std::span<const OperationRow> proof_operations();
std::span<const OperationRow> slice_operations();
std::span<const OperationRow> health_operations();
std::span<const OperationRow> session_operations();
std::span<const OperationRow> ledger_operations();
std::span<const OperationRow> klar_operations();
std::span<const OperationRow> front_end_operations();

// Every row, family by family.
std::span<const std::span<const OperationRow>> operation_families();

// The binary RPC's operation names in its declaration order, the order in
// which its errors list them: the rows that have one, in table order.
std::span<const std::string_view> rpc_operation_names();

// The operation of a method name, found by exact comparison; null for none.
const OperationRow* find_operation(std::string_view method);
// The operation of a binary-RPC operation name; null for none.
const OperationRow* find_rpc_operation(std::string_view rpc_name);
// The operation that the catalogue's tool of that name calls; null for none.
const OperationRow* find_tool_operation(std::string_view tool);

// What the method's answers have taken lately, for the memory budget's gate,
// which lets requests expected to answer within a connection's free bytes
// go first (core::MemoryBudget::Starting). Learned from the answers made on
// every front end: a larger answer raises it at once, and each smaller one
// takes an eighth of the difference off. Answers that fit the free bytes
// count as none, so methods that always answer small write nothing here.
bool answers_small(const OperationRow& row);
void note_answer_size(const OperationRow& row, std::size_t n);
// Whether any method answers large now: a cheap test before the lookups.
bool any_method_answers_large();

// Runs the bound operation under the service lock in `mode`: a read on the
// caller's loop under the read lock, a write through the write path. What
// the budget's gate set aside for the request's answer (`pass`, when it
// holds any) goes back while the request waits for the lock, and for a
// write, or an operation that takes its locks or calls its peers itself,
// while it runs.
asio::awaitable<void> run_operation(LockMode mode, BoundOperation& op,
                                    core::MemoryBudget::StartPass* pass = nullptr);

}  // namespace kelvarn::api
