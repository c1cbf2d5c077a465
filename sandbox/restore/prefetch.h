// Reads a stream ahead on a thread of its own, in batches through a short
// queue, so that a join over several cursors reads them side by side instead
// of one after the other. The producer is made on the worker thread and used
// there only: a connection it opens belongs to that thread alone. Memory is
// bounded by the queue (a few batches), whatever the length of the stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sandbox {

template <typename T>
class Prefetch {
 public:
  // Gives the next value; false after the last. Throws what the stream throws.
  using Producer = std::function<bool(T&)>;

  // `open` runs first on the worker thread and returns the producer.
  explicit Prefetch(std::function<Producer()> open, std::size_t batch = 256, std::size_t depth = 4)
      : batch_(batch), depth_(depth), worker_([this, open = std::move(open)] { Run(open); }) {}

  ~Prefetch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // The next value in stream order; false after the last. Rethrows the
  // producer's failure once the values before it were taken.
  bool Next(T& out) {
    T* next = NextRef();
    if (next == nullptr) return false;
    // A swap hands the caller's old storage back for a later batch; the
    // type's own swap, when it has one, is the cheap one.
    using std::swap;
    swap(out, *next);
    return true;
  }

  // As Next, without a copy: the value stays in its batch, valid until the
  // following call; null after the last.
  T* NextRef() {
    if (at_ == current_.size()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!current_.empty()) free_.push_back(std::move(current_));
      current_.clear();
      at_ = 0;
      changed_.wait(lock, [this] { return !queue_.empty() || ended_; });
      if (queue_.empty()) {
        if (failure_) std::rethrow_exception(failure_);
        return nullptr;
      }
      current_.swap(queue_.front());
      queue_.erase(queue_.begin());
      lock.unlock();
      changed_.notify_all();
    }
    return &current_[at_++];
  }

 private:
  void Run(const std::function<Producer()>& open) {
    std::exception_ptr failure;
    try {
      Producer produce = open();
      bool more = true;
      while (more && !failure) {
        std::vector<T> batch;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!free_.empty()) {
            batch = std::move(free_.back());
            free_.pop_back();
          }
        }
        batch.resize(batch_);
        std::size_t n = 0;
        try {
          while (n < batch_ && (more = produce(batch[n]))) ++n;
        } catch (...) {
          // The values read before the failure still go first.
          failure = std::current_exception();
        }
        batch.resize(n);
        if (n == 0) continue;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return queue_.size() < depth_ || stop_; });
        if (stop_) return;
        queue_.push_back(std::move(batch));
        lock.unlock();
        changed_.notify_all();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      failure_ = failure;
    }
    changed_.notify_all();
  }

  const std::size_t batch_, depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<T>> queue_;  // guarded by mutex_
  std::vector<std::vector<T>> free_;   // batches taken, to fill again; guarded by mutex_
  bool ended_ = false, stop_ = false;  // guarded by mutex_
  std::exception_ptr failure_;         // guarded by mutex_
  std::vector<T> current_;             // the consumer's own
  std::size_t at_ = 0;
  std::thread worker_;  // last: starts once the rest is built
};

}  // namespace sandbox
