#include "api/service/operation.hpp"

#include <initializer_list>
#include <span>

namespace kelvarn::api {

const OperationRow* find_operation(std::string_view method) {
  for (std::span<const OperationRow> rows :
       {spine_operations(), entry_operations(), certificate_operations()}) {
    for (const OperationRow& row : rows) {
      if (row.method == method) return &row;
    }
  }
  return nullptr;
}

asio::awaitable<void> run_operation(LockMode mode, BoundOperation& op) {
  if (mode == LockMode::Write) {
    co_await op.service().write_path().run(op);
    co_return;
  }
  auto guard = co_await op.service().lock().read();
  co_await op.run();
}

}  // namespace kelvarn::api
