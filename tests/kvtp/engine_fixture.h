// The engine's test frame: a device root of its own with an in-memory registry, the engine's log
// at every level, a manual clock, and a leak check when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "coredll/devroot.h"
#include "coredll/registry.h"
#include "fake_driver.h"
#include "kvtp/os/debuglog.h"
#include "kvtp/driver.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/db/sad.h"
#include "ndis/clock.h"
#include "support/temporary_device_root.h"

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = deviceRoot_.path();
    coredll::UseInMemoryRegistry();
    SetLogLevel(255);
    DebugLogInit();
    os_set_clock(&clock_);
    ndis::SetClock(&clock_);
    memory_at_start_ = ndis::MemoryInUse();
  }

  void TearDown() override {
    EXPECT_EQ(driver_engine_references(), 0) << "a test left the engine running";
    while (driver_engine_references() > 0) driver_engine_stop();
    EXPECT_EQ(os_allocation_total(), 0u) << "memory of the OS layer is still allocated";
    os_set_clock(nullptr);
    ndis::SetClock(nullptr);
  }

  static void SetLogLevel(DWORD level) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN\\kvfl", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
    RegCloseKey(key);
  }

  // The engine's log file so far.
  std::string Log() const {
    std::ifstream file(root_ + "/Windows/KestrovaVPNLogs/kvfl_Log.txt", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  kvtest::TemporaryDeviceRoot deviceRoot_;
  std::string root_;
  ndis::ManualClock clock_{100000};
  std::size_t memory_at_start_ = 0;
};

// The engine context behind an adapter context.
inline IPSecEngineContext* EngineOf(InterfaceAdapterContext* adapter) { return adapter->engine; }

// A dotted address as the tables hold it (network order in memory).
inline DWORD Dotted(const char* text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
  const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  DWORD value = 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

// An AH tunnel SA to 10.0.0.1, authentication algorithm 2 with a 20-byte key left zero.
inline SADescription AhTunnelSa(std::uint32_t spi) {
  SADescription d{};
  d.index = {spi, {10, 0, 0, 1}, SA_TYPE_AH};
  d.mode = SA_MODE_TUNNEL;
  d.ipsec.authentication_algorithm = 2;
  d.ipsec.authentication_key_length = 20;
  return d;
}
