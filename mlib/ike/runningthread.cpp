#include "mlib/ike/runningthread.h"

RunningThread::RunningThread(Thread* thread) : m_rpThread(thread) {
  if (m_rpThread) m_rpThread->Start();
}

RunningThread::~RunningThread() {
  if (!m_rpThread) return;
  if (Runnable* runnable = m_rpThread->GetRunnable(); runnable != nullptr) runnable->Stop();
  // Join returns at once for a thread that never started.
  m_rpThread->Join(INFINITE);
  m_rpThread.Reset();
}
