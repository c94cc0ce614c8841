// Threads for thread bodies: libkel_thread2.so.
//
// A thread body (xIThreadBody) holds what a thread does in Run; an xIThread
// made by Factory runs one body once on a new thread of its own. The body
// is not owned: it must outlive the thread's Join.
//
// Life of a thread object: Factory (nothing runs yet), Start (Run begins on
// a new thread; Start does not wait for it), then Join (waits until Run has
// returned) and delete. Deleting a thread that was started and not joined
// joins it first, so no thread outlives its object. IsFinished may be asked
// at any time from any thread; Start, Join and delete belong to the owner.
//
// Errors: Start throws kel::thread_error when no thread can be made (the
// system refuses, or the start fault of the tests says so) and when the
// object was started before; the object then stays not started, and Join
// and delete return at once. No exception may leave Run: a body catches
// everything and ends with an exit code (one that escapes ends the process,
// as with any thread).
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace kel {

class thread_error : public std::runtime_error {
 public:
  thread_error(const std::string& text, int code) : std::runtime_error(text), code_(code) {}
  // The errno value of the failure.
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class xIThreadBody {
 public:
  virtual ~xIThreadBody();
  // The thread's work; `arg` is Start's argument. The result is the exit code.
  virtual int Run(int arg) = 0;
  // Messages to the thread are not used on this platform: false.
  virtual bool DispMessage(int message, void* data);
};

// How a thread is made. A stack size of 0 takes the system's default.
struct xIThreadTraits {
  std::size_t stack_size = 0;
};

// Priorities are accepted and not applied: every thread runs at the
// process's own priority.
enum eTThreadPriority : int { tpLow = 0, tpNormal = 1, tpHigh = 2 };

class xIThread {
 public:
  // A thread object for `body`, not started. Null traits take the defaults.
  // The caller owns the object.
  static xIThread* Factory(xIThreadBody* body, const xIThreadTraits* traits, eTThreadPriority priority);
  // The object of the calling thread, for a thread that the library did not
  // make (the service thread); kept until Detach on the same thread. Not
  // owned by the caller.
  static xIThread* Attach();
  static void Detach();

  virtual ~xIThread();
  // Runs body->Run(arg) on a new thread.
  virtual void Start(int arg) = 0;
  // Returns once Run has returned (at once for a thread never started).
  // False when called on the thread itself, which cannot wait for itself.
  virtual bool Join() = 0;
  // True once Run has returned.
  virtual bool IsFinished() = 0;
  // Waits until Run has begun; false for a thread never started.
  virtual bool WaitStarted() = 0;
  // Run's result once finished; 0 before.
  virtual int ExitCode() = 0;
};

// Test seam: called at every Start before a thread is made; a non-zero
// result is taken as the system's refusal with that errno (an empty function
// removes the seam). Process-wide, safe to set while threads start.
void SetThreadStartFault(std::function<int()> fault);

}  // namespace kel
