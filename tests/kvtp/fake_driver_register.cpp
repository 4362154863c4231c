/*
 * Binds Register to the engine function linked into the test program.
 */
#include "fake_driver.h"

std::uint32_t FakeDriver::Register() { return RegisterWith(KVIPSecRegisterInterfaceDriver); }
