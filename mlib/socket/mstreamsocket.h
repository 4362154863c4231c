// The TCP client socket, read and written as streams: the local RPC clients talk to the services
// through it on 127.0.0.1, and the service serves each accepted connection with one.
#pragma once

#include <cstdint>

#include "mlib/refcount.h"
#include "mlib/socket/bufferedoutputstream.h"
#include "mlib/socket/msocket.h"
#include "mlib/stream.h"

class StreamSocketImpl : public Socket {
 public:
  // A socket connected to the address and port; -15 when the connect fails.
  static StatusCode Create(TAutoPointer<StreamSocketImpl>& apSocket, const IPAddress& address, std::uint16_t port);

  StreamSocketImpl(StatusCode& status, const IPAddress& address, std::uint16_t port);
  // Around a connection already made (an accepted one): the handle is taken over.
  StreamSocketImpl(StatusCode& status, winsock::SOCKET handle, const IPAddress& address, std::uint16_t port);
  // Flushes the buffered output (the result is lost), then closes.
  ~StreamSocketImpl() override;

  // Closes the handle and marks both streams closed. Bytes written afterwards are still taken
  // into the buffer and fail at the next flush.
  void Close() override;
  IPAddress GetLocalAddress() override { return m_socketImpl.GetLocalAddress(); }
  std::uint16_t GetLocalPort() override { return m_socketImpl.GetLocalPort(); }
  std::int32_t GetReceiveTimeout() override { return m_socketImpl.GetReceiveTimeout(); }
  void SetReceiveTimeout(std::int32_t milliseconds) override { m_socketImpl.SetReceiveTimeout(milliseconds); }
  SocketImpl* GetSocketImpl() override { return &m_socketImpl; }

  virtual IPAddress GetRemoteAddress() { return m_remoteAddress; }
  virtual std::uint16_t GetRemotePort() { return m_remotePort; }
  // Every read first flushes the output, so a request is on the wire before its answer is awaited;
  // it then waits up to the receive time-out (-11) and receives what has come: -8 at the end of
  // the stream, -14 on a receive error.
  virtual InputStream& GetInputStream() { return m_input; }
  // The buffered output: all writers use this one. A send that does not take every byte is -14.
  virtual OutputStream& GetOutputStream();

 private:
  // Sends each Write in one call; its single bytes go through the buffered stream.
  class RawOutputStream : public OutputStream {
   public:
    explicit RawOutputStream(StreamSocketImpl& owner) : m_owner(owner) {}
    StatusCode Write(const ByteArray& view) override { return m_owner.Send(view); }
    StatusCode WriteByte(uint8_t value) override;
    StatusCode Flush() override { return MSUCCESS; }

   private:
    StreamSocketImpl& m_owner;
  };

  class SocketInputStream : public InputStream {
   public:
    explicit SocketInputStream(StreamSocketImpl& owner) : m_owner(owner) {}
    StatusCode Read(const ByteArray& view, uint32_t& count) override { return m_owner.Receive(view, count); }

   private:
    StreamSocketImpl& m_owner;
  };

  void BuildBufferedOutput(StatusCode& status);
  StatusCode Send(const ByteArray& view);
  StatusCode Receive(const ByteArray& view, uint32_t& count);

  RawOutputStream m_rawOutput;
  SocketInputStream m_input;
  SocketImpl m_socketImpl;
  std::uint16_t m_remotePort;
  IPAddress m_remoteAddress;
  TAutoPointer<BufferedOutputStream> m_apBufferedOutput;
};
