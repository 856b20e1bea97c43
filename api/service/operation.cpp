#include "api/service/operation.hpp"

#include "core/descriptors/tool_schemas.hpp"
#include "core/runtime/memory_budget.hpp"

#include <atomic>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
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
  // Every request looks its method up, and the gate looks again when it
  // must know what the method answers: a table, not a walk over the rows.
  static const std::unordered_map<std::string_view, const OperationRow*> by_method = [] {
    std::unordered_map<std::string_view, const OperationRow*> out;
    for (std::span<const OperationRow> rows : operation_families()) {
      for (const OperationRow& row : rows) out.emplace(row.method, &row);
    }
    return out;
  }();
  const auto found = by_method.find(method);
  return found == by_method.end() ? nullptr : found->second;
}

const OperationRow* find_rpc_operation(std::string_view rpc_name) {
  if (rpc_name.empty()) return nullptr;
  return find_row([rpc_name](const OperationRow& row) { return row.rpc_name == rpc_name; });
}

const OperationRow* find_tool_operation(std::string_view tool) {
  return find_row(
      [tool](const OperationRow& row) { return row.tool != nullptr && row.tool->name == tool; });
}

namespace {

// The learned answer size of one row, on a cache line of its own: a method
// whose large answers vary writes it often, and its neighbours' readers
// should not pay for that.
struct alignas(64) AnswerSize {
  std::atomic<std::size_t> bytes{0};
};

// The learned answer size of each row, in the order of operation_families().
std::atomic<std::size_t>* answer_size_of(const OperationRow& row) {
  static std::vector<AnswerSize> sizes = [] {
    std::size_t rows = 0;
    for (std::span<const OperationRow> family : operation_families()) rows += family.size();
    return std::vector<AnswerSize>(rows);
  }();
  std::size_t first = 0;
  const std::less<const OperationRow*> before;
  for (std::span<const OperationRow> family : operation_families()) {
    if (!before(&row, family.data()) && before(&row, family.data() + family.size())) {
      return &sizes[first + static_cast<std::size_t>(&row - family.data())].bytes;
    }
    first += family.size();
  }
  return nullptr;
}

// How many rows answer large now: while none does, no request needs its
// row looked up to know that it answers small.
std::atomic<std::size_t> rows_answering_large{0};

}  // namespace

bool any_method_answers_large() { return rows_answering_large.load(std::memory_order_relaxed) > 0; }

bool answers_small(const OperationRow& row) {
  if (!any_method_answers_large()) return true;
  const std::atomic<std::size_t>* size = answer_size_of(row);
  return size == nullptr || size->load(std::memory_order_relaxed) == 0;
}

void note_answer_size(const OperationRow& row, std::size_t n) {
  if (n <= core::MemoryBudget::kFreeAnswerBytes) {
    if (!any_method_answers_large()) return;  // every size is none already
    n = 0;
  }
  std::atomic<std::size_t>* size = answer_size_of(row);
  if (size == nullptr) return;
  std::size_t was = size->load(std::memory_order_relaxed);
  if (n == was) return;
  std::size_t now = n > was ? n : was - (was - n + 7) / 8;
  if (now <= core::MemoryBudget::kFreeAnswerBytes) now = 0;
  // Another answer noted meanwhile wins: the estimate is rough anyway, and
  // the count of rows that answer large stays exact.
  if (!size->compare_exchange_strong(was, now, std::memory_order_relaxed)) return;
  if (was == 0 && now > 0) rows_answering_large.fetch_add(1, std::memory_order_relaxed);
  if (was > 0 && now == 0) rows_answering_large.fetch_sub(1, std::memory_order_relaxed);
}

asio::awaitable<void> run_operation(LockMode mode, BoundOperation& op,
                                    core::MemoryBudget::StartPass* pass) {
  // Waits on the ledger hold nothing that keeps the gate shut.
  struct Aside {
    core::MemoryBudget::StartPass* pass;
    void end() {
      if (pass != nullptr) std::exchange(pass, nullptr)->step_in();
    }
    ~Aside() { end(); }
  } aside{pass};
  if (pass != nullptr) pass->step_aside();
  switch (mode) {
    case LockMode::Write:
      co_await op.service().write_path().run(op);
      co_return;
    case LockMode::Read:
    case LockMode::ReadPlusLedgerMutex: {
      auto guard = co_await op.service().lock().read();
      aside.end();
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
