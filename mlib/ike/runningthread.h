// Holds a started thread and stops it when dropped: asks its runnable to stop and waits for it.
#pragma once

#include "mlib/refcount.h"
#include "mlib/thread.h"

class RunningThread : public RefCountedObject {
 public:
  // Takes a reference and starts the thread; a failed start is not reported here (the thread's
  // state then tells it).
  explicit RunningThread(Thread* thread);
  // Stops the runnable and joins without limit; a thread that never started (its start failed)
  // is not waited for.
  ~RunningThread() override;
  RunningThread(const RunningThread&) = delete;
  RunningThread& operator=(const RunningThread&) = delete;

  Thread* GetThread() const { return m_rpThread.Get(); }

 private:
  TRefPointer<Thread> m_rpThread;
};
