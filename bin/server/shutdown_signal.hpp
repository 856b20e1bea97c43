#pragma once
// Waiting for the operating system's request to stop: SIGTERM or SIGINT.

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/error.hpp"

namespace kelvarn::bin {

// Installs SIGTERM and SIGINT handling (only now: until then a signal gets the
// default action) and completes at the first of the two, after logging which
// one arrived (target kelvarn_core::service::signals) and setting `received`
// when given. From then on both signals are ignored, so a second one cannot
// cut the shutdown short. Fails (kind Internal) when a handler cannot be
// installed, or when the wait is cancelled.
asio::awaitable<core::Result<void>> wait_for_shutdown_signal(
    std::shared_ptr<std::atomic<bool>> received = nullptr);

}  // namespace kelvarn::bin
