// Shared by the registry tests: short forms of the registry calls (and the temporary device root).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/devroot.h"
#include "coredll/registry.h"
#include "support/temporary_device_root.h"

namespace kvtest {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using Bytes = std::vector<BYTE>;

// REG_SZ data: the text's UTF-16LE units and the terminator.
inline Bytes Utf16(std::u16string_view text) {
  Bytes bytes;
  for (const char16_t unit : std::u16string(text) + u'\0') {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  return bytes;
}

inline Bytes Dword(DWORD value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// The key at `path`, created when missing; null (and a test failure) when that fails.
inline HKEY CreateKey(std::u16string path, REGSAM access = KEY_ALL_ACCESS, HKEY parent = HKEY_LOCAL_MACHINE) {
  HKEY key = nullptr;
  const LONG status = RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                                      &key, nullptr);
  EXPECT_EQ(status, ERROR_SUCCESS);
  return key;
}

inline LONG SetValue(HKEY key, const char16_t* name, DWORD type, const Bytes& data) {
  return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

struct Stored {
  DWORD type;
  Bytes data;
  bool operator==(const Stored&) const = default;
};

inline std::optional<Stored> GetValue(HKEY key, const char16_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  Bytes data(size);
  if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  data.resize(size);
  return Stored{type, data};
}

// A forked process running `body`; its result is its exit status (0 for success), or 128 and
// the signal that ended it. The child inherits this process's view of the registry, stale once
// the parent writes.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ == 0) _exit(body());
  }
  pid_t pid() const { return pid_; }
  int Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    return Result(status);
  }
  // The result when the child has ended, else nothing.
  std::optional<int> Poll() {
    int status = 0;
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == 0) return std::nullopt;
    return ended == pid_ ? Result(status) : -1;
  }
  void Kill() { kill(pid_, SIGKILL); }

 private:
  static int Result(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
  pid_t pid_;
};

// A one-way signal from the parent to children. A child drops its copy of the sending end, so
// it sees the end of the pipe, not a hang, should the parent stop without signalling.
class Signal {
 public:
  Signal() { EXPECT_EQ(pipe(fds_), 0); }
  ~Signal() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void Send() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }  // wakes one waiting child
  bool Await() {
    close(fds_[1]);
    fds_[1] = -1;
    char c;
    return read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

}  // namespace kvtest
