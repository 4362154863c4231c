#include "kvtp/os/debuglog.h"

#include "kvtp/os/os_layer.h"
#include "mlib/debuglog.h"

void DebugLogInit() {
  ::DebugLogInit(kEngineLogKey, kEngineLogFile);
  const DebugLogTarget target = GetDebugLogTarget();
  os_log_setup(target.threshold, target.path);
}
