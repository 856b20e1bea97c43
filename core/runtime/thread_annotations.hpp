#pragma once
// Clang's thread-safety analysis (-Wthread-safety): attributes that say which
// mutex guards a member and which mutex a function needs, and the mutex and
// lock types that carry them. libstdc++'s mutexes carry no attributes, so
// state behind a mutex uses these thin wrappers instead: each is the standard
// type with the same behaviour, inline, and costs nothing. Other compilers
// see no attributes.
//
// Every clang build turns the warnings on (as errors for the service's own
// code); scripts/check-thread-safety runs the analysis over the units that
// use these types from any build.

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KELVARN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KELVARN_THREAD_ATTRIBUTE(x)
#endif

// A type that is a capability (a mutex), or a lock that holds one for its
// scope.
#define KELVARN_CAPABILITY(name) KELVARN_THREAD_ATTRIBUTE(capability(name))
#define KELVARN_SCOPED_CAPABILITY KELVARN_THREAD_ATTRIBUTE(scoped_lockable)
// A member read and written only with the mutex held (shared for reading);
// PT_: the same for what a pointer member points to.
#define KELVARN_GUARDED_BY(m) KELVARN_THREAD_ATTRIBUTE(guarded_by(m))
#define KELVARN_PT_GUARDED_BY(m) KELVARN_THREAD_ATTRIBUTE(pt_guarded_by(m))
// A function called with the mutex held (exclusively, or at least shared).
#define KELVARN_REQUIRES(...) KELVARN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define KELVARN_REQUIRES_SHARED(...) \
  KELVARN_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// A function that takes or gives back the mutex (the object itself when no
// argument is named).
#define KELVARN_ACQUIRE(...) KELVARN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define KELVARN_ACQUIRE_SHARED(...) KELVARN_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define KELVARN_RELEASE(...) KELVARN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define KELVARN_RELEASE_SHARED(...) KELVARN_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
// A function that must not be called with the mutex held (it takes it).
#define KELVARN_EXCLUDES(...) KELVARN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that returns a reference to the mutex named.
#define KELVARN_RETURN_CAPABILITY(m) KELVARN_THREAD_ATTRIBUTE(lock_returned(m))
// A function the analysis skips: for what it cannot follow, said why beside it.
#define KELVARN_NO_THREAD_SAFETY_ANALYSIS KELVARN_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace kelvarn::core {

// std::mutex.
class KELVARN_CAPABILITY("mutex") Mutex {
 public:
  void lock() KELVARN_ACQUIRE() { m_.lock(); }
  void unlock() KELVARN_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// std::shared_mutex.
class KELVARN_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() KELVARN_ACQUIRE() { m_.lock(); }
  void unlock() KELVARN_RELEASE() { m_.unlock(); }
  void lock_shared() KELVARN_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() KELVARN_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// std::lock_guard: holds a Mutex, or a SharedMutex exclusively, for its scope.
template <class M>
class KELVARN_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& m) KELVARN_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~LockGuard() KELVARN_RELEASE() { m_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& m_;
};

// std::shared_lock without deferral or moves: holds a SharedMutex shared for
// its scope.
class KELVARN_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& m) KELVARN_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~SharedLock() KELVARN_RELEASE() { m_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& m_;
};

// std::unique_lock without deferral or moves: holds a Mutex until unlock()
// or the end of its scope.
class KELVARN_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) KELVARN_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~UniqueLock() KELVARN_RELEASE() {
    if (owns_) m_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void unlock() KELVARN_RELEASE() {
    m_.unlock();
    owns_ = false;
  }

 private:
  Mutex& m_;
  bool owns_ = true;
};

}  // namespace kelvarn::core
