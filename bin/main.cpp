// The `kelvarn` process: the runtime, the command line and its subcommands.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "api/service/capability_document.hpp"
#include "bin/config/cli.hpp"
#include "bin/config/settings.hpp"
#include "bin/config/socket_paths.hpp"
#include "bin/server/console_output.hpp"
#include "bin/server/run_server.hpp"
#include "bin/server/runtime.hpp"
#include "core/error.hpp"
#include "core/log_targets.hpp"
#include "core/text/utf8.hpp"

#if KELVARN_WITH_MIMALLOC
#include <mimalloc.h>
#endif

namespace kelvarn::bin {
namespace {

// Blocking work is rare (start-up and shutdown file work, the direct HTTP
// calls to the discovery service), so a small pool serves it.
constexpr std::size_t kBlockingThreads = 4;

int fail_with(std::string_view message) {
  (void)write_all(STDERR_FILENO, fmt::format("Error: {}\n", message));
  return 1;
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Writes `text` and a line feed to standard output: status 0, or 1 with the
// write's error.
int print_line(std::string text) {
  text += '\n';
  if (auto written = write_all(STDOUT_FILENO, text); !written) {
    return fail_with(os_error_text(written.error()));
  }
  return 0;
}

asio::awaitable<int> async_main(std::vector<std::string> args, Runtime runtime) {
  auto parsed = parse_command_line(args);
  if (const auto* answer = std::get_if<CliExit>(&parsed)) {
    if (!answer->out.empty()) (void)write_all(STDOUT_FILENO, answer->out);
    if (!answer->err.empty()) (void)write_all(STDERR_FILENO, answer->err);
    co_return answer->status;
  }
  const CommandLine& line = std::get<CommandLine>(parsed);
  switch (line.command) {
    case Subcommand::Server: {
      ServerOptions options = line.server;
      co_return co_await run_server(std::move(options), runtime);
    }
    case Subcommand::Capabilities:
      co_return print_line(api::print_capabilities_json());
    case Subcommand::Socket:
      co_return print_line(core::utf8_lossy(resolve_socket_path(process_env()).string()));
  }
  co_return 0;
}

// Serves the io_context until it is stopped; a handler that throws is logged
// and the thread goes on serving.
void serve(asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (...) {
      if (auto what = core::exception_what(std::current_exception())) {
        core::logs::service().error("Runtime task failed: {}", *what);
      } else {
        core::logs::service().error("Runtime task failed");
      }
    }
  }
}

int run_process(std::vector<std::string> args) {
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  IoPool loops(workers);
  asio::io_context& io = loops.primary();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (std::size_t i = 0; i < loops.size(); ++i)
    keep_running.push_back(asio::make_work_guard(loops.loop(i)));
  std::optional<asio::thread_pool> blocking;
  std::optional<asio::thread_pool> values;
  std::vector<std::thread> threads;
  auto stop_all = [&] {
    for (std::size_t i = 0; i < loops.size(); ++i) loops.loop(i).stop();
  };
  try {
    blocking.emplace(kBlockingThreads);
    values.emplace(1);
    for (std::size_t i = 0; i < loops.size(); ++i) {
      threads.emplace_back([&loops, i] { serve(loops.loop(i)); });
    }
  } catch (const std::exception& e) {
    stop_all();
    for (auto& t : threads) t.join();
    if (blocking) blocking->join();
    if (values) values->join();
    (void)write_all(STDERR_FILENO, fmt::format("Failed building the Runtime: {}\n", e.what()));
    return 101;
  }

  auto connections = api::net::ConnectionRegistry::create(core::Gate::create());
  BackgroundTasks background(connections->gate());
  std::promise<int> finished;
  asio::co_spawn(
      io,
      async_main(std::move(args), Runtime{io, *blocking, *values, background, loops, connections}),
      [&finished](std::exception_ptr failure, int status) {
        if (failure) {
          core::logs::service().error("Service failed: {}", core::failure_text(failure));
          status = 1;
        }
        finished.set_value(status);
      });
  const int status = finished.get_future().get();

  // What still runs (a connection past the shutdown's grace, a call to a
  // peer) is destroyed with the loops: each loop is shut down, then all are
  // destroyed (see IoPool).
  keep_running.clear();
  stop_all();
  for (auto& t : threads) t.join();
  blocking->join();
  // Values queued to be built or freed are not: the loops are over.
  values->stop();
  values->join();
  core::flush_logs();
  return status;
}

}  // namespace
}  // namespace kelvarn::bin

// mimalloc returns freed pages to the system after a delay, but only when the
// thread that freed them allocates again: an event loop that goes idle after a
// burst of large requests would keep them. They are returned at once instead
// (an environment setting still wins).
static void configure_allocator() {
#if KELVARN_WITH_MIMALLOC
  if (!kelvarn::bin::allocator_delay_configured(kelvarn::bin::process_env())) {
    mi_option_set(mi_option_decommit_delay, 0);
  }
#endif
}

int main(int argc, char** argv) {
  configure_allocator();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  return kelvarn::bin::run_process(std::move(args));
}
