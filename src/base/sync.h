#pragma once
// Poison-aware locks and the recovering helpers through which the engine takes them.
//
// A lock is marked poisoned when an exclusive guard (mutex or write guard) is
// released while its thread unwinds from an exception (a broken invariant). The
// mark is never cleared. lock_or_recover / read_or_recover / write_or_recover log
// a warning once per acquisition of a poisoned lock and hand out the guard anyway,
// so one aborted operation does not make the database unusable.
//
// RwLock wraps std::shared_mutex, which on glibc is a reader-preferring
// pthread_rwlock: a thread that already holds a read lock can take it again while
// a writer waits (hooks read the database during a search).
//
// A child forked while a thread of its parent held a write lock (the compaction
// thread across its save) has a copy of the lock that nobody will ever release: there
// a read or write guard throws InvariantViolation instead of waiting for ever.

#include <sys/types.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/process.h"

namespace ruzorira {

namespace lock_detail {
void warn_mutex_poisoned();
void warn_read_poisoned();
void warn_write_poisoned();
[[noreturn]] void throw_held_across_fork(pid_t writer);
// Throws when `writer`, the process whose thread holds a lock exclusively (0: none),
// is another one: the lock was copied into this child by fork() while held.
inline void check_writer_here(pid_t writer) {
  if (writer != 0 && writer != this_process_id()) throw_held_across_fork(writer);
}
}  // namespace lock_detail

template <class T>
class Mutex;
template <class T>
class RwLock;

template <class T>
class [[nodiscard]] MutexGuard {
 public:
  explicit MutexGuard(Mutex<T>& m) : m_(&m), unwinding_(std::uncaught_exceptions()) {
    m_->mu_.lock();
  }
  MutexGuard(MutexGuard&& o) noexcept
      : m_(std::exchange(o.m_, nullptr)), unwinding_(o.unwinding_) {}
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  MutexGuard& operator=(MutexGuard&&) = delete;
  ~MutexGuard() {
    if (!m_) return;
    if (std::uncaught_exceptions() > unwinding_) m_->poisoned_.store(true);
    m_->mu_.unlock();
  }
  T& operator*() const { return m_->value_; }
  T* operator->() const { return &m_->value_; }
  // The underlying mutex, for condition variables.
  std::mutex& native() const { return m_->mu_; }

 private:
  Mutex<T>* m_;
  int unwinding_;
};

template <class T>
class Mutex {
 public:
  template <class... A>
  explicit Mutex(A&&... a) : value_(std::forward<A>(a)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  MutexGuard<T> lock() { return MutexGuard<T>(*this); }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  friend class MutexGuard<T>;
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

template <class T>
class [[nodiscard]] ReadGuard {
 public:
  explicit ReadGuard(RwLock<T>& l) : l_(&l) {
    lock_detail::check_writer_here(l_->writer_.load(std::memory_order_relaxed));
    l_->mu_.lock_shared();
  }
  ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ReadGuard& operator=(ReadGuard&&) = delete;
  // Releasing a read guard never poisons the lock.
  ~ReadGuard() {
    if (l_) l_->mu_.unlock_shared();
  }
  const T& operator*() const { return l_->value_; }
  const T* operator->() const { return &l_->value_; }

 private:
  RwLock<T>* l_;
};

template <class T>
class [[nodiscard]] WriteGuard {
 public:
  explicit WriteGuard(RwLock<T>& l) : l_(&l), unwinding_(std::uncaught_exceptions()) {
    lock_detail::check_writer_here(l_->writer_.load(std::memory_order_relaxed));
    l_->mu_.lock();
    l_->writer_.store(this_process_id(), std::memory_order_relaxed);
  }
  WriteGuard(WriteGuard&& o) noexcept
      : l_(std::exchange(o.l_, nullptr)), unwinding_(o.unwinding_) {}
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  WriteGuard& operator=(WriteGuard&&) = delete;
  ~WriteGuard() {
    if (!l_) return;
    if (std::uncaught_exceptions() > unwinding_) l_->poisoned_.store(true);
    l_->writer_.store(0, std::memory_order_relaxed);
    l_->mu_.unlock();
  }
  T& operator*() const { return l_->value_; }
  T* operator->() const { return &l_->value_; }

 private:
  RwLock<T>* l_;
  int unwinding_;
};

template <class T>
class RwLock {
 public:
  template <class... A>
  explicit RwLock(A&&... a) : value_(std::forward<A>(a)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  ReadGuard<T> read() { return ReadGuard<T>(*this); }
  WriteGuard<T> write() { return WriteGuard<T>(*this); }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  std::atomic<pid_t> writer_{0};  // the process whose thread holds it exclusively
  T value_;
};

// The poison check runs after the lock is held, so the thread that uses the lock logs.
template <class T>
MutexGuard<T> lock_or_recover(Mutex<T>& m) {
  MutexGuard<T> g = m.lock();
  if (m.is_poisoned()) lock_detail::warn_mutex_poisoned();
  return g;
}

template <class T>
ReadGuard<T> read_or_recover(RwLock<T>& l) {
  ReadGuard<T> g = l.read();
  if (l.is_poisoned()) lock_detail::warn_read_poisoned();
  return g;
}

template <class T>
WriteGuard<T> write_or_recover(RwLock<T>& l) {
  WriteGuard<T> g = l.write();
  if (l.is_poisoned()) lock_detail::warn_write_poisoned();
  return g;
}

}  // namespace ruzorira
