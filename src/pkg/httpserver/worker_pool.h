#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace corvath::httpserver {

// Runs blocking jobs on at most maxThreads threads of its own. Threads are
// started on demand while every existing one is busy and end after a while
// without work; beyond the cap, jobs wait in order. When the last busy
// thread finishes and nothing waits, and when an idle thread ends, onIdle
// runs on that thread. Above 0, threadNice is each thread's own niceness
// (and so that of the processes its jobs start); the rest of the process
// keeps its own.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  using Job = std::move_only_function<void()>;

  WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLifetime, std::function<void()> onIdle = {},
             int threadNice = 0);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Job job);
  // Submits job unless maxWaiting jobs already wait for a thread; false
  // (and job dropped unrun) then.
  [[nodiscard]] bool TrySubmit(Job job, std::size_t maxWaiting);
  // Lets every thread end once the queue is drained.
  void Stop();

 private:
  void Loop();
  void Enqueue(Job job);  // under mu_

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleLifetime_;
  const std::function<void()> onIdle_;
  const int threadNice_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

// Gives freed heap memory back to the system on a thread of its own, so the
// caller never waits for it. Requests that arrive while a trim runs are
// folded into one more.
class HeapTrimmer {
 public:
  HeapTrimmer();
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  void Request() noexcept;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvath::httpserver
