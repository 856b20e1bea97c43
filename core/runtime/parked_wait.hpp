#pragma once
// ParkedWait: a coroutine parked on one of the house's own queues (a wait
// queue, the write path), known to the loop it will resume on.
//
// The completion handler of such a wait owns the waiting coroutine's frame,
// and the frame holds the handler: no Asio service knows of it, so when the
// loop shuts down with the wait still parked, nothing would destroy either.
// Each parked wait therefore registers with a service of its loop's
// execution context, which at shutdown abandons every wait still parked:
// the wait leaves its queue and its handler is destroyed without being
// called, as Asio does with its own pending operations.
//
// A wait registers when it parks and leaves the registry when it is resumed
// (before its completion is posted) or abandoned, whichever comes first.
// Each thread remembers the registry it used last, so a loop's thread finds
// its own without asking Asio's service registry (which takes a mutex and
// walks a list) for every wait.
//
// This is for the end of the process, when every loop has stopped before
// any is shut down: a grant whose completion is then destroyed is never
// given back, and a write path whose running writer is destroyed runs no
// more. A loop torn down while others go on using the same primitives
// would need more than this.

#include <asio/execution_context.hpp>

#include "core/runtime/thread_annotations.hpp"

namespace kelvarn::core {

class ParkedWaits;

class ParkedWait {
 public:
  ParkedWait() = default;
  ParkedWait(const ParkedWait&) = delete;
  ParkedWait& operator=(const ParkedWait&) = delete;

  // Registers with the execution context of the loop the wait resumes on.
  void park(asio::execution_context& context);
  // Leaves the registry; false when the loop's shutdown took the wait first
  // (it is then the shutdown's to abandon).
  bool leave();

 protected:
  ~ParkedWait() = default;

 private:
  friend class ParkedWaits;
  // Called by the loop's shutdown, once, after the wait left the registry:
  // takes the wait off its queue unless it has been resumed already, and
  // destroys its handler without calling it. The wait may be gone when this
  // returns.
  virtual void abandon() = 0;

  ParkedWaits* registry_ = nullptr;
  ParkedWait* prev_ = nullptr;
  ParkedWait* next_ = nullptr;
  bool registered_ = false;  // guarded by the registry's mutex
};

// The parked waits of one execution context.
class ParkedWaits final : public asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context);
  ~ParkedWaits() override;

  // The registry of `context`, created on first use.
  static ParkedWaits& of(asio::execution_context& context);

 private:
  friend class ParkedWait;
  void shutdown() override;
  void add(ParkedWait& w);
  bool remove(ParkedWait& w);

  Mutex m_;
  ParkedWait* head_ KELVARN_GUARDED_BY(m_) = nullptr;
};

}  // namespace kelvarn::core
