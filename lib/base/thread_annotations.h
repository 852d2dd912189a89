// SPDX-License-Identifier: GPL-3.0-or-later
// Lock contracts that Clang's thread-safety analysis checks (-Wthread-safety, on in the lint
// build): which mutex guards a member, which a function needs held or must not hold. Other
// compilers see nothing. With libc++ (_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS) std::mutex and
// std::lock_guard take part; UniqueLock is std::unique_lock made visible to the analysis, for
// the places that wait on a condition variable.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QUORVAL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORVAL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUORVAL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUORVAL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUORVAL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUORVAL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUORVAL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORVAL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUORVAL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUORVAL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUORVAL_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS QUORVAL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quorval {

// std::unique_lock<std::mutex> that the analysis follows through lock() and unlock(); pass it
// wherever a std::unique_lock is wanted (condition_variable::wait).
class SCOPED_CAPABILITY UniqueLock : public std::unique_lock<std::mutex> {
 public:
  explicit UniqueLock(std::mutex& mu) ACQUIRE(mu) : std::unique_lock<std::mutex>(mu) {}
  ~UniqueLock() RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  void lock() ACQUIRE() { std::unique_lock<std::mutex>::lock(); }
  void unlock() RELEASE() { std::unique_lock<std::mutex>::unlock(); }
};

}  // namespace quorval
