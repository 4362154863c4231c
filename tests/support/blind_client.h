// A client of another user that sends its requests blind: a forked child that becomes nobody,
// fills the kernel's tables with bursts of short connections to a listener of its own (each
// leaving a closed connection behind for a while), then, try after try, connects to the server,
// sends the whole stream in one go and closes at once, so that by the time the server looks, the
// client's end is no longer established. Only system calls run in the child.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace kvtest {

// 'd' once the child has made its tries as nobody, 'x' when it could not become nobody or make
// its listener, 0 when it could not be started at all.
inline char SendBlindAsNobody(std::uint16_t port, const void* stream, std::size_t size, int tries) {
  int done[2];
  if (::pipe(done) != 0) return 0;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(done[0]);
    ::close(done[1]);
    return 0;
  }
  if (child == 0) {
    char verdict = 'x';
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_port = htons(port);
      server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t own_size = sizeof own;
      const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
          ::listen(listener, 16) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&own), &own_size) == 0)
        verdict = 'd';
      auto burst = [&](int count) {
        for (int i = 0; i < count; ++i) {
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0) {
            const int taken = ::accept(listener, nullptr, nullptr);
            ::close(fd);
            ::close(taken);
          } else {
            ::close(fd);
          }
        }
      };
      burst(verdict == 'd' ? 300 : 0);
      for (int attempt = 0; verdict == 'd' && attempt < tries; ++attempt) {
        burst(10);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0)
          (void)::send(fd, stream, size, MSG_NOSIGNAL);
        ::close(fd);
      }
    }
    (void)!::write(done[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(done[1]);
  char verdict = 0;
  if (::read(done[0], &verdict, 1) != 1) verdict = 0;
  ::close(done[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return verdict;
}

}  // namespace kvtest
