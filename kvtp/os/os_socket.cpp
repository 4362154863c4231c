// Socket wrappers of the control server: one Windows Sockets call each.
#include "kvtp/os/os_layer.h"

os_socket_t os_socket(int family, int type, int protocol) { return winsock::socket(family, type, protocol); }

int os_bind(os_socket_t socket, const winsock::sockaddr* address, int length) {
  return winsock::bind(socket, address, length);
}

int os_listen(os_socket_t socket, int backlog) { return winsock::listen(socket, backlog); }

os_socket_t os_accept(os_socket_t socket, winsock::sockaddr* address, int* length) {
  return winsock::accept(socket, address, length);
}

int os_send(os_socket_t socket, const void* data, int length, int flags) {
  return winsock::send(socket, static_cast<const char*>(data), length, flags);
}

int os_recv(os_socket_t socket, void* buffer, int length, int flags) {
  return winsock::recv(socket, static_cast<char*>(buffer), length, flags);
}

int os_setsockopt(os_socket_t socket, int level, int name, const void* value, int length) {
  return winsock::setsockopt(socket, level, name, static_cast<const char*>(value), length);
}

int os_closesocket(os_socket_t socket) { return winsock::closesocket(socket); }

int os_select_read(os_socket_t socket, std::uint32_t milliseconds) {
  winsock::fd_set readable;
  winsock::WSAFdZero(&readable);
  winsock::WSAFdSet(socket, &readable);
  const winsock::timeval timeout{static_cast<long>(milliseconds / 1000), static_cast<long>((milliseconds % 1000) * 1000)};
  const int ready = winsock::select(0, &readable, nullptr, nullptr, &timeout);
  return ready == winsock::SOCKET_ERROR ? -1 : ready;
}

int os_socket_startup() {
  winsock::WSADATA data;
  return winsock::WSAStartup(winsock::MAKEWORD(1, 1), &data);
}

void os_socket_cleanup() { winsock::WSACleanup(); }

int os_shutdown(os_socket_t socket) { return winsock::shutdown(socket, winsock::SD_BOTH); }

int os_getsockname(os_socket_t socket, winsock::sockaddr* address, int* length) {
  return winsock::getsockname(socket, address, length);
}

int os_get_last_error() { return winsock::WSAGetLastError(); }

std::uint32_t os_peer_is_trusted(os_socket_t socket) { return winsock::PeerIsRootOrSameUser(socket) ? 1 : 0; }
