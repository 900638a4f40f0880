#include "pkg/httpserver/worker_pool.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

namespace corvath::httpserver {

namespace {
constexpr auto kSettle = std::chrono::milliseconds(100);
}  // namespace

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLifetime, std::function<void()> onIdle,
                       int threadNice)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads),
      idleLifetime_(idleLifetime),
      onIdle_(std::move(onIdle)),
      threadNice_(threadNice) {}

void WorkerPool::Submit(Job job) {
  std::unique_lock lock(mu_);
  Enqueue(std::move(job));
}

bool WorkerPool::TrySubmit(Job job, std::size_t maxWaiting) {
  std::unique_lock lock(mu_);
  // Jobs that an idle thread, or one yet to start, will take at once do not
  // wait.
  const std::size_t takers = idle_ + (maxThreads_ - threads_);
  if (jobs_.size() >= maxWaiting + takers) return false;
  Enqueue(std::move(job));
  return true;
}

void WorkerPool::Enqueue(Job job) {
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_ < maxThreads_) {
    try {
      std::thread([self = shared_from_this()] { self->Loop(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // No thread to spare: the job waits for a busy one to finish.
    }
  }
  cv_.notify_one();
}

void WorkerPool::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  cv_.notify_all();
}

void WorkerPool::Loop() {
  // Niceness is per thread on Linux; a thread cannot lower it again without
  // privilege, so it is set once, before the first job.
  if (threadNice_ > 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), threadNice_);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, idleLifetime_, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) {
      if (stopping_ || !woke) {
        --threads_;
        const bool tidy = !stopping_ && onIdle_;
        lock.unlock();
        // What the thread held for itself goes as it ends.
        if (tidy) onIdle_();
        return;
      }
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    job = nullptr;  // whatever the job held goes before the pool may go idle
    lock.lock();
    --busy_;
    if (busy_ == 0 && jobs_.empty() && onIdle_) {
      lock.unlock();
      onIdle_();
      lock.lock();
    }
  }
}

HeapTrimmer::HeapTrimmer() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_ || stopping_; });
      if (stopping_) return;
      // A short pause folds a burst of requests into one trim and lets a
      // thread that asked on its way out finish ending.
      if (cv_.wait_for(lock, kSettle, [&] { return stopping_; })) return;
      pending_ = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  });
}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HeapTrimmer::Request() noexcept {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

}  // namespace corvath::httpserver
