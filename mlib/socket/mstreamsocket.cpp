#include "mlib/socket/mstreamsocket.h"

#include <climits>
#include <new>

#include "mlib/log.h"

namespace {

int ViewLength(const ByteArray& view) { return view.Size() > INT_MAX ? INT_MAX : static_cast<int>(view.Size()); }

}  // namespace

StatusCode StreamSocketImpl::Create(TAutoPointer<StreamSocketImpl>& apSocket, const IPAddress& address,
                                    std::uint16_t port) {
  StatusCode status = MSUCCESS;
  auto* socket = new (std::nothrow) StreamSocketImpl(status, address, port);
  if (socket == nullptr) {
    LogAllocationFailure("apSocket", "mlib/socket/mstreamsocket", 18);
    return MERR_NO_MEMORY;
  }
  apSocket = socket;
  if (status < 0) apSocket = nullptr;
  return status;
}

StreamSocketImpl::StreamSocketImpl(StatusCode& status, const IPAddress& address, std::uint16_t port)
    : m_rawOutput(*this),
      m_input(*this),
      m_socketImpl(winsock::socket(winsock::AF_INET, winsock::SOCK_STREAM, winsock::IPPROTO_TCP)),
      m_remotePort(port),
      m_remoteAddress(address) {
  BuildBufferedOutput(status);
  if (status < 0) return;
  winsock::sockaddr_in to = ToSocketAddress(address, port);
  if (winsock::connect(m_socketImpl.GetHandle(), reinterpret_cast<const winsock::sockaddr*>(&to), sizeof to) != 0) {
    LogWarning(GetGlobalLog(), 0, "StreamSocketImpl TCP::connect() failed (%d)", static_cast<int>(GetLastError()));
    m_socketImpl.Close();
    status = MERR_CONNECT_FAILED;
  }
}

StreamSocketImpl::StreamSocketImpl(StatusCode& status, winsock::SOCKET handle, const IPAddress& address,
                                   std::uint16_t port)
    : m_rawOutput(*this), m_input(*this), m_socketImpl(handle), m_remotePort(port), m_remoteAddress(address) {
  BuildBufferedOutput(status);
}

StreamSocketImpl::~StreamSocketImpl() {
  // The held bytes go out while the handle is still open.
  m_apBufferedOutput = nullptr;
}

void StreamSocketImpl::BuildBufferedOutput(StatusCode& status) {
  if (status < 0) return;
  auto* buffered = new (std::nothrow) BufferedOutputStream(status, m_rawOutput);
  if (buffered == nullptr) {
    LogAllocationFailure("m_apBufferedOutput", "mlib/socket/mstreamsocket", __LINE__);
    status = MERR_NO_MEMORY;
    return;
  }
  m_apBufferedOutput = buffered;
}

void StreamSocketImpl::Close() {
  m_socketImpl.Close();
  m_rawOutput.Close();
  m_input.Close();
}

OutputStream& StreamSocketImpl::GetOutputStream() {
  if (m_apBufferedOutput == nullptr) return m_rawOutput;
  return *m_apBufferedOutput;
}

StatusCode StreamSocketImpl::RawOutputStream::WriteByte(uint8_t value) {
  if (m_owner.m_apBufferedOutput == nullptr) return Write(ConstByteArray(&value, 1));
  return m_owner.m_apBufferedOutput->WriteByte(value);
}

StatusCode StreamSocketImpl::Send(const ByteArray& view) {
  int sent = winsock::send(m_socketImpl.GetHandle(), reinterpret_cast<const char*>(view.Data()), ViewLength(view), 0);
  if (sent < 0 || static_cast<uint32_t>(sent) != view.Size()) {
    LogCritical(GetGlobalLog(), 0, "StreamSocketImpl TCP::send() failed (%d)", static_cast<int>(GetLastError()));
    return MERR_IO;
  }
  return MSUCCESS;
}

StatusCode StreamSocketImpl::Receive(const ByteArray& view, uint32_t& count) {
  count = 0;
  if (m_apBufferedOutput != nullptr) {
    StatusCode status = m_apBufferedOutput->Flush();
    if (status < 0) return status;
  }
  StatusCode status = SocketImpl::waitForData(*this, GetReceiveTimeout());
  if (status < 0) return status;
  int received = winsock::recv(m_socketImpl.GetHandle(), reinterpret_cast<char*>(view.Data()), ViewLength(view), 0);
  if (received == 0) {
    LogInfo(GetGlobalLog(), 0, "StreamSocketImpl TCP::recv() End of stream reached");
    return MERR_END_OF_DATA;
  }
  if (received < 0) {
    LogCritical(GetGlobalLog(), 0, "StreamSocketImpl TCP::recv() failed (%d)", static_cast<int>(GetLastError()));
    return MERR_IO;
  }
  count = static_cast<uint32_t>(received);
  return MSUCCESS;
}
