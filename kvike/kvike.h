// The exports of the IKE service library: the service runs on a thread its host dedicates to it
// (Q2ServiceRun returns when the service has stopped), any other thread of the host ends it
// (Q2ServiceStop), and two calls write and remove the boot-launch entries of a stand-alone
// service program.
#pragma once

#include <cstdint>

#if defined(KVIKE_BUILD)
#define KVIKE_API __attribute__((visibility("default")))
#else
#define KVIKE_API
#endif

extern "C" {

// Builds and runs the whole service on the calling thread. The service name is not used; the
// user name, password and new password go to the administrator log-on (each may be null). 0 after
// a normal stop, else the status of the step that failed (the RPC server's failure included).
KVIKE_API std::int32_t Q2ServiceRun(const char* serviceName, const char* userName, const char* password,
                                    const char* newPassword);
// Asks the service to stop; from any thread, also when none runs.
KVIKE_API void Q2ServiceStop();
// Writes the "init" key's "Launch123" and "Depend123" values: 0, or -3 when a registry step fails.
KVIKE_API std::int32_t Q2InstallService();
// Stops the service and deletes the two values: 0, or -5 when the key or a value is missing.
KVIKE_API std::int32_t Q2UninstallService();
}

class C_IKESystem;
// For tests: the published IKE system (null while none is).
C_IKESystem* PublishedIKESystemForTests();
