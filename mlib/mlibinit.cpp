#include "mlib/mlibinit.h"

#include <new>

#include "coredll/coredll.h"
#include "mlib/chars.h"
#include "mlib/log.h"
#include "mlib/logsettings.h"
#include "mlib/module.h"
#include "mlib/mutex.h"
#include "mlib/socket/msocket.h"

namespace {

constexpr DWORD kProgramPathChars = 256;

// Touched only by the thread that starts and stops the module.
std::int32_t g_startCount = 0;
Mutex* g_pGlobalMutex = nullptr;

// A global Mutex still there when the program ends is deleted with it.
struct GlobalMutexAtExit {
  ~GlobalMutexAtExit() {
    delete g_pGlobalMutex;
    g_pGlobalMutex = nullptr;
  }
} g_globalMutexAtExit;

void DropGlobalMutex() {
  delete g_pGlobalMutex;
  g_pGlobalMutex = nullptr;
}

StatusCode StartOnce(const char* programPath) {
  StatusCode status = CreateGlobalLog();
  if (status < 0) return status;

  if (SocketsStartup() < 0) {
    DestroyGlobalLog();
    return MERR_FAILED;
  }

  StatusCode mutexStatus = MSUCCESS;
  g_pGlobalMutex = new (std::nothrow) Mutex(mutexStatus);
  if (g_pGlobalMutex == nullptr || mutexStatus < 0 || SetModulePath(programPath) < 0 || LoadGlobalLogSettings() < 0) {
    DropGlobalMutex();
    SocketsCleanup();
    DestroyGlobalLog();
    return MERR_CREATE_FAILED;
  }
  return MSUCCESS;
}

}  // namespace

StatusCode mLib::Initialize(const char* /*unused*/) {
  WCHAR widePath[kProgramPathChars] = {};
  if (GetModuleFileNameW(nullptr, widePath, kProgramPathChars) == 0) return MERR_FAILED;
  char path[kProgramPathChars];
  WideToNarrow(path, kProgramPathChars, widePath);

  if (g_startCount++ != 0) return MSUCCESS;
  StatusCode status = StartOnce(path);
  // A start that failed has built nothing: the next call must try again rather than count.
  if (status < 0) g_startCount = 0;
  return status;
}

StatusCode mLib::Terminate() {
  if (g_startCount <= 0) return MSUCCESS;
  if (--g_startCount == 0) {
    DropGlobalMutex();
    SocketsCleanup();
    DestroyGlobalLog();
  }
  return MSUCCESS;
}

int mLib_Initialize(const char* unused) { return mLib::Initialize(unused); }

int mLib_Terminate() { return mLib::Terminate(); }

Mutex* GetGlobalMutex() { return g_pGlobalMutex; }
