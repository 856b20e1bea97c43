#pragma once
// How an operation function becomes a row of the operation table. Included
// only by the units that define operations (api/service/*_ops.cpp), so each
// operation's binding is compiled once, beside the operation.
//
// An operation function has one of the shapes
//   ApiResult<Result> op(const KelvarnApiService&, Request)        (runs at once)
//   asio::awaitable<ApiResult<Result>> op(KelvarnApiService, Request)
// and may leave the request out when it has none.

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/requests/parse_params.hpp"
#include "api/service/operation.hpp"
#include "core/descriptors/tool_schemas.hpp"
#include "core/json/record.hpp"

namespace kelvarn::api::detail {

template <class Fn>
struct OperationTraits;

template <class R>
struct OperationOutcome {
  using result = R;
  static constexpr bool awaited = false;
};
template <class R>
struct OperationOutcome<asio::awaitable<R>> {
  using result = R;
  static constexpr bool awaited = true;
};

template <class Out, class Svc, class Request>
struct OperationTraits<Out (*)(Svc, Request)> : OperationOutcome<Out> {
  using request = std::remove_cvref_t<Request>;
};
template <class Out, class Svc>
struct OperationTraits<Out (*)(Svc)> : OperationOutcome<Out> {
  using request = void;
};

struct NoRequest {};

template <auto Op>
class BoundOp final : public BoundOperation {
  using Traits = OperationTraits<decltype(Op)>;
  using Outcome = typename Traits::result;  // ApiResult<Result>
  using Request = std::conditional_t<std::is_void_v<typename Traits::request>, NoRequest,
                                     typename Traits::request>;

 public:
  using BoundOperation::BoundOperation;

  asio::awaitable<void> run() override {
    if constexpr (std::is_void_v<typename Traits::request>) {
      if constexpr (Traits::awaited) {
        outcome_.emplace(co_await Op(svc_));
      } else {
        outcome_.emplace(Op(svc_));
      }
    } else {
      if constexpr (Traits::awaited) {
        outcome_.emplace(co_await Op(svc_, std::move(request)));
      } else {
        outcome_.emplace(Op(svc_, std::move(request)));
      }
    }
  }

  const ApiError* error() const override {
    return outcome_ && !*outcome_ ? &outcome_->error() : nullptr;
  }

  std::size_t append_result_json(std::string& out, std::size_t limit) const override {
    return core::json::append_record_text_sorted(out, **outcome_, {}, limit);
  }

  std::size_t append_result_declared(std::string& out, std::size_t limit) const override {
    return core::json::append_record_text(out, **outcome_, {}, limit);
  }

  // A batch's request type has overloads of request_batch_items and
  // largest_batch_answer_item beside its operation.
  std::size_t batch_items() const override {
    if constexpr (requires(const Request& r) { request_batch_items(r); }) {
      return request_batch_items(request);
    } else {
      return 0;
    }
  }
  std::size_t largest_answer_item() const override {
    if constexpr (requires(const Request& r) { largest_batch_answer_item(r); }) {
      return largest_batch_answer_item(request);
    } else {
      return 0;
    }
  }
  // A request whose answer echoes its fields has an overload of
  // request_echoed_answer_text beside its operation.
  std::size_t echoed_answer_text() const override {
    if constexpr (requires(const Request& r) { request_echoed_answer_text(r); }) {
      return request_echoed_answer_text(request);
    } else {
      return 0;
    }
  }

  Request request{};

 private:
  std::optional<Outcome> outcome_;
};

template <auto Op>
std::expected<BoundOperationPtr, std::string> bind_json(KelvarnApiService svc,
                                                        const nlohmann::json& params) {
  using Traits = OperationTraits<decltype(Op)>;
  auto op = std::make_unique<BoundOp<Op>>(std::move(svc));
  if constexpr (!std::is_void_v<typename Traits::request>) {
    auto request = parse_params<typename Traits::request>(params);
    if (!request) return std::unexpected(std::move(request.error()));
    op->request = std::move(*request);
  }
  return op;
}

template <auto Op>
bool bind_source(const KelvarnApiService& svc, core::json::Source& source, BoundOperationPtr& out) {
  using Traits = OperationTraits<decltype(Op)>;
  // Every binary-RPC operation carries a record, one without fields included.
  static_assert(!std::is_void_v<typename Traits::request>,
                "a binary-RPC operation takes a request record");
  auto op = std::make_unique<BoundOp<Op>>(svc);
  if (!core::json::ValueCodec<typename Traits::request>::read(source, op->request)) return false;
  out = std::move(op);
  return true;
}

}  // namespace kelvarn::api::detail

namespace kelvarn::api {

// The most text one answer item takes in the binary-RPC rendering, with its
// separating comma: `longest` holds the longest value of every member.
template <class Item>
std::size_t answer_item_text(const Item& longest) {
  std::string out;
  core::json::append_record_text(out, longest);
  return out.size() + 1;
}

// The hash whose rendering is the longest.
inline core::Hash32 longest_hash() {
  core::Hash32 h;
  h.fill(0xff);
  return h;
}

// The row of the operation table for the function `Op`. An operation
// without a request record is served on JSON-RPC only.
template <auto Op>
constexpr OperationRow operation(MethodFacts facts) {
  if constexpr (std::is_void_v<typename detail::OperationTraits<decltype(Op)>::request>) {
    if (!facts.rpc_name.empty()) throw "a binary-RPC operation takes a request record";
    return OperationRow{facts, FrontEndMethod::None, &detail::bind_json<Op>, nullptr};
  } else {
    return OperationRow{facts, FrontEndMethod::None, &detail::bind_json<Op>,
                        facts.rpc_name.empty() ? nullptr : &detail::bind_source<Op>};
  }
}

}  // namespace kelvarn::api
