#include "api/service/operation.hpp"

#include "core/descriptors/tool_schemas.hpp"

#include <span>
#include <vector>

namespace kelvarn::api {
namespace {

template <class Match>
const OperationRow* find_row(Match match) {
  for (std::span<const OperationRow> rows : operation_families()) {
    for (const OperationRow& row : rows) {
      if (match(row)) return &row;
    }
  }
  return nullptr;
}

}  // namespace

std::span<const std::span<const OperationRow>> operation_families() {
  // The order of the families, and of the rows in each, is the binary RPC's
  // declaration order.
  static const std::span<const OperationRow> families[] = {
      spine_operations(), entry_operations(),     certificate_operations(), slice_operations(),
      proof_operations(), health_operations(),    session_operations(),     ledger_operations(),
      klar_operations(),  front_end_operations(),
  };
  return families;
}

std::span<const std::string_view> rpc_operation_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (std::span<const OperationRow> rows : operation_families()) {
      for (const OperationRow& row : rows) {
        if (!row.rpc_name.empty()) out.push_back(row.rpc_name);
      }
    }
    return out;
  }();
  return names;
}

const OperationRow* find_operation(std::string_view method) {
  return find_row([method](const OperationRow& row) { return row.method == method; });
}

const OperationRow* find_rpc_operation(std::string_view rpc_name) {
  if (rpc_name.empty()) return nullptr;
  return find_row([rpc_name](const OperationRow& row) { return row.rpc_name == rpc_name; });
}

const OperationRow* find_tool_operation(std::string_view tool) {
  return find_row(
      [tool](const OperationRow& row) { return row.tool != nullptr && row.tool->name == tool; });
}

asio::awaitable<void> run_operation(LockMode mode, BoundOperation& op) {
  switch (mode) {
    case LockMode::Write:
      co_await op.service().write_path().run(op, op.service().keep_alive());
      co_return;
    case LockMode::Read:
    case LockMode::ReadPlusLedgerMutex: {
      auto guard = co_await op.service().lock().read();
      co_await op.run();
      co_return;
    }
    case LockMode::Unlocked:
    case LockMode::SelfReadThenUnlocked:
    case LockMode::SelfReadWithinDeadline:
    case LockMode::SelfWriteTwice:
    case LockMode::AsCalledMethod:
      break;
  }
  co_await op.run();
}

}  // namespace kelvarn::api
