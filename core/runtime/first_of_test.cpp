// Races of two operations: the first to complete normally ends the race, and
// the other has been cancelled and has finished by the time it ends; a failure
// alone does not end it.

#include "core/runtime/first_of.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include <asio/multiple_exceptions.hpp>
#include <asio/system_error.hpp>

#include "testing/support/loop.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::core {
namespace {

using namespace std::chrono_literals;

// Sleeps `d`, then fails when `fails`. Logs how it ended: "<name>+" normally,
// "<name>!" failing, "<name>~" cancelled.
asio::awaitable<void> step(std::chrono::milliseconds d, bool fails, char name, std::string& log) {
  try {
    co_await testing::sleep_for(d);
  } catch (const asio::system_error&) {
    log += {name, '~'};
    throw;
  }
  if (fails) {
    log += {name, '!'};
    throw std::runtime_error(std::string(1, name));
  }
  log += {name, '+'};
}

TEST(FirstOf, TheFirstToCompleteNormallyEndsTheRace) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first_takes;
    bool first_fails;
    std::chrono::milliseconds second_takes;
    Ended ended;
    std::string log;
  };
  // The loser sleeps an hour: the race ends only by cancelling it.
  const Case cases[] = {
      {"first sooner", 1ms, false, 1h, Ended::First, "a+b~"},
      {"second sooner", 1h, false, 1ms, Ended::Second, "b+a~"},
      {"first fails sooner", 1ms, true, 5ms, Ended::Second, "a!b+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    const Ended ended = testing::run_sync(first_of(step(c.first_takes, c.first_fails, 'a', log),
                                                   step(c.second_takes, false, 'b', log)));
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(log, c.log);
  }
}

TEST(FirstOf, BothFailingThrowsTheFirstFailure) {
  std::string log;
  try {
    testing::run_sync(first_of(step(5ms, true, 'a', log), step(1ms, true, 'b', log)));
    ADD_FAILURE() << "no exception";
  } catch (const asio::multiple_exceptions& e) {
    try {
      std::rethrow_exception(e.first_exception());
    } catch (const std::runtime_error& first) {
      EXPECT_STREQ(first.what(), "b");
    }
  }
  EXPECT_EQ(log, "b!a!");
}

}  // namespace
}  // namespace kelvarn::core
