// Threads on pthreads; see kel_thread2.h.
#include "kel/kel_thread2/kel_thread2.h"

#include <errno.h>
#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kel {

// The destructor and the default DispMessage are defined here rather than inline, so the
// interface's out-of-line definitions live in this library.
xIThreadBody::~xIThreadBody() = default;
bool xIThreadBody::DispMessage(int, void*) { return false; }
xIThread::~xIThread() = default;

namespace {

// A function-local static is built on first use, so SetThreadStartFault works even when it is
// called before other static objects are set up.
std::mutex& FaultLock() {
  static std::mutex lock;
  return lock;
}

std::function<int()>& Fault() {
  static std::function<int()> fault;
  return fault;
}

// Returns 0 when no fault is set. The fault is called with the lock held, so a concurrent
// SetThreadStartFault cannot replace the function while it runs.
int StartFault() {
  std::lock_guard<std::mutex> guard(FaultLock());
  return Fault() ? Fault()() : 0;
}

class xTThread;
// The thread object whose body runs on this thread, if any.
thread_local xTThread* current_thread = nullptr;

class xTThread final : public xIThread {
 public:
  // Null traits give a stack size of 0, which makes Start leave the attribute at the system
  // default.
  xTThread(xIThreadBody* body, const xIThreadTraits* traits)
      : body_(body), stack_size_(traits != nullptr ? traits->stack_size : 0) {}

  // Joining here means Main never touches a deleted object. For an object that was never started,
  // Join returns at once.
  ~xTThread() override { Join(); }
  xTThread(const xTThread&) = delete;
  xTThread& operator=(const xTThread&) = delete;

  // created_ is checked first, so a second Start reports "already started" even while a fault is
  // set. created_ is set only after pthread_create succeeds, so a throw leaves the object not
  // started. arg_ is stored before the thread is created so that Run sees it.
  void Start(int arg) override {
    std::lock_guard<std::mutex> owner(start_lock_);
    if (created_) throw thread_error("thread already started", EINVAL);
    if (int fault = StartFault()) throw thread_error("create thread fail", fault);
    arg_ = arg;
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) throw thread_error("create thread fail", rc);
    // A size the system rejects fails either here or in pthread_create, and rc carries the errno.
    // The attribute is destroyed on both paths before the throw.
    int rc = stack_size_ != 0 ? pthread_attr_setstacksize(&attr, stack_size_) : 0;
    if (rc == 0) rc = pthread_create(&thread_, &attr, &xTThread::Main, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw thread_error("create thread fail", rc);
    created_ = true;
  }

  // The thread check comes first, so a body that calls Join on its own object gets false instead
  // of waiting on itself. joined_ makes pthread_join run at most once, which is why a second Join
  // returns true at once.
  bool Join() override {
    if (current_thread == this) return false;
    std::lock_guard<std::mutex> owner(start_lock_);
    if (!created_ || joined_) return true;
    pthread_join(thread_, nullptr);
    joined_ = true;
    return true;
  }

  bool IsFinished() override {
    std::lock_guard<std::mutex> guard(state_lock_);
    return finished_;
  }

  // start_lock_ is released before the wait, so the wait does not block Join or the destructor.
  // finished_ is part of the predicate, so the wait also ends for a body that has already
  // returned.
  bool WaitStarted() override {
    {
      std::lock_guard<std::mutex> owner(start_lock_);
      if (!created_) return false;
    }
    std::unique_lock<std::mutex> guard(state_lock_);
    state_changed_.wait(guard, [this] { return running_ || finished_; });
    return true;
  }

  int ExitCode() override {
    std::lock_guard<std::mutex> guard(state_lock_);
    return exit_code_;
  }

 private:
  static void* Main(void* self) {
    static_cast<xTThread*>(self)->RunBody();
    return nullptr;
  }

  // current_thread is set before Run so that Join can recognise the body's own thread. exit_code_
  // and finished_ are set under one lock, so once IsFinished is true, ExitCode returns Run's
  // result.
  void RunBody() {
    current_thread = this;
    {
      std::lock_guard<std::mutex> guard(state_lock_);
      running_ = true;
    }
    state_changed_.notify_all();
    const int code = body_->Run(arg_);
    {
      std::lock_guard<std::mutex> guard(state_lock_);
      exit_code_ = code;
      finished_ = true;
    }
    state_changed_.notify_all();
  }

  xIThreadBody* body_;
  std::size_t stack_size_;
  int arg_ = 0;
  // Start, Join and the destructor: the owner's side.
  std::mutex start_lock_;
  pthread_t thread_{};
  bool created_ = false;
  bool joined_ = false;
  // What the new thread reports.
  std::mutex state_lock_;
  std::condition_variable state_changed_;
  bool running_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
};

// The calling thread seen as a thread object: it runs already and is never
// started or joined through this object.
class xTAttachedThread final : public xIThread {
 public:
  void Start(int) override { throw thread_error("thread already started", EINVAL); }
  bool Join() override { return false; }
  bool IsFinished() override { return false; }
  bool WaitStarted() override { return true; }
  int ExitCode() override { return 0; }
};

// This is per thread: each thread gets its own object, which is freed at Detach or when the thread
// exits.
thread_local std::unique_ptr<xTAttachedThread> attached;

}  // namespace

// The priority is ignored.
xIThread* xIThread::Factory(xIThreadBody* body, const xIThreadTraits* traits, eTThreadPriority) {
  return new xTThread(body, traits);
}

xIThread* xIThread::Attach() {
  if (!attached) attached = std::make_unique<xTAttachedThread>();
  return attached.get();
}

// After this call, the pointer that Attach returned on this thread is dangling.
void xIThread::Detach() { attached.reset(); }

void SetThreadStartFault(std::function<int()> fault) {
  std::lock_guard<std::mutex> guard(FaultLock());
  Fault() = std::move(fault);
}

}  // namespace kel
