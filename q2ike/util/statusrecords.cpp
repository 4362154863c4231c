#include "q2ike/util/statusrecords.h"

#include <cstddef>

#include "mlib/bytearraystream.h"
#include "mlib/datastream.h"
#include "mlib/log.h"

namespace {

// Writes fields in order; after the first failure every write does nothing and Status() keeps it.
class FieldWriter {
 public:
  explicit FieldWriter(OutputStream& out) : m_out(out) {}

  void U8(uint32_t value) { Do(m_out.WriteU8(static_cast<uint8_t>(value))); }
  void U16(std::uint16_t value) { Do(m_out.WriteU16BE(value)); }
  void U32(uint32_t value) { Do(m_out.WriteU32BE(value)); }
  void U64(std::uint64_t value) { Do(m_out.WriteU64BE(value)); }
  void Bool(bool value) { Do(m_out.WriteBool(value)); }
  template <uint32_t N>
  void Bytes(const uint8_t (&bytes)[N]) { Do(m_out.Write(ConstByteArray(bytes, N))); }
  template <std::size_t N>
  void Words(const uint32_t (&words)[N]) {
    for (uint32_t word : words) U32(word);
  }
  void Text(const TConstString& text) {
    if (m_status < 0) return;
    DataOutputStream data(&m_out);
    Do(data.WriteString(text));
  }
  StatusCode Status() const { return m_status; }

 private:
  void Do(StatusCode status) {
    if (m_status >= 0 && status < 0) m_status = status;
  }
  OutputStream& m_out;
  StatusCode m_status = MSUCCESS;
};

// Reads fields in order; after the first failure every read does nothing and Status() keeps it,
// so the fields read before it keep their values and the later ones stay as they were.
class FieldReader {
 public:
  explicit FieldReader(InputStream& in) : m_in(in) {}

  void U8(uint32_t& value) {
    uint8_t byte = 0;
    if (Do([&] { return m_in.ReadByte(byte); })) value = byte;
  }
  void U8(uint8_t& value) {
    Do([&] { return m_in.ReadByte(value); });
  }
  void U16(std::uint16_t& value) {
    Do([&] { return m_in.ReadU16BE(value); });
  }
  void U32(uint32_t& value) {
    Do([&] { return m_in.ReadU32BE(value); });
  }
  void U64(std::uint64_t& value) {
    Do([&] { return m_in.ReadU64BE(value); });
  }
  void Bool(bool& value) {
    Do([&] { return m_in.ReadBool(value); });
  }
  template <uint32_t N>
  void Bytes(uint8_t (&bytes)[N]) {
    uint8_t read[N];
    if (Do([&] { return m_in.ReadFully(ByteArray(read, N)); })) {
      for (uint32_t i = 0; i < N; ++i) bytes[i] = read[i];
    }
  }
  template <std::size_t N>
  void Words(uint32_t (&words)[N]) {
    for (uint32_t& word : words) U32(word);
  }
  void Text(TString& text) {
    Do([&] {
      DataInputStream data(&m_in);
      return data.ReadString(text, true);
    });
  }
  StatusCode Status() const { return m_status; }

 private:
  template <typename Read>
  bool Do(Read read) {
    if (m_status < 0) return false;
    m_status = read();
    return m_status >= 0;
  }

  InputStream& m_in;
  StatusCode m_status = MSUCCESS;
};

// A block: the fields go to a local 128-byte stream, then their length and bytes to the reply.
template <typename Fields>
StatusCode WriteBlock(OutputStream& out, Fields fields) {
  uint8_t buffer[kStatusBlockMaximum];
  ByteArrayOutputStream block(ByteArray(buffer, sizeof buffer));
  FieldWriter writer(block);
  fields(writer);
  if (writer.Status() < 0) return writer.Status();
  StatusCode status = out.WriteU32BE(block.GetPosition());
  if (status < 0) return status;
  return out.Write(block.GetWrittenBytes());
}

// A block's length is checked before any of its bytes is read; the fields are read from the
// block's own bytes, and bytes the record does not use are left behind with the block.
template <typename Fields>
StatusCode ReadBlock(InputStream& in, Fields fields) {
  uint32_t length = 0;
  StatusCode status = in.ReadU32BE(length);
  if (status < 0) return status;
  if (length > kStatusBlockMaximum) {
    LogError(GetGlobalLog(), 0, "Status record block of %u bytes is longer than %u bytes", length,
             kStatusBlockMaximum);
    return MERR_MALFORMED;
  }
  uint8_t buffer[kStatusBlockMaximum];
  ByteArray view(buffer, length);
  status = in.ReadFully(view);
  if (status < 0) return status;
  ByteArrayInputStream block(view);
  FieldReader reader(block);
  fields(reader);
  return reader.Status();
}

// Writes or reads the blocks of a record in order; the first failure ends the record.
template <typename... Steps>
StatusCode Sequence(Steps... steps) {
  StatusCode status = MSUCCESS;
  ((status >= 0 ? (void)(status = steps()) : (void)0), ...);
  return status;
}

StatusCode UnsupportedSAType(uint32_t type) {
  LogCritical(GetGlobalLog(), 0, "Unsupported Security Assocation Type %d", static_cast<int>(type));
  return MERR_MALFORMED;
}

bool KnownSAType(uint32_t type) { return type <= SA_INFO_IPCOMP; }

}  // namespace

StatusCode CommonStatistics::Marshal(OutputStream& out) const {
  return WriteBlock(out, [&](FieldWriter& w) { w.Words(Counters); });
}

StatusCode ReadCommonStatistics(CommonStatistics& record, InputStream& in) {
  record = CommonStatistics{};
  return ReadBlock(in, [&](FieldReader& r) { r.Words(record.Counters); });
}

StatusCode PolicyStoreStatistics::Marshal(OutputStream& out) const {
  return WriteBlock(out, [&](FieldWriter& w) {
    w.Words(Counters);
    w.U32(ChangeCount);
  });
}

StatusCode ReadPolicyStoreStatistics(PolicyStoreStatistics& record, InputStream& in) {
  record = PolicyStoreStatistics{};
  return ReadBlock(in, [&](FieldReader& r) {
    r.Words(record.Counters);
    r.U32(record.ChangeCount);
  });
}

StatusCode NamedObjectContainerStatistics::Marshal(OutputStream& out) const {
  return WriteBlock(out, [&](FieldWriter& w) {
    w.U32(InsertCount);
    w.U32(EraseCount);
    w.U32(EraseFailureCount);
    w.U32(ClearCount);
    w.U32(FindCount);
    w.U32(FindMissCount);
    w.U32(ObjectCount);
  });
}

StatusCode ReadNamedObjectContainerStatistics(NamedObjectContainerStatistics& record, InputStream& in) {
  record = NamedObjectContainerStatistics{};
  return ReadBlock(in, [&](FieldReader& r) {
    r.U32(record.InsertCount);
    r.U32(record.EraseCount);
    r.U32(record.EraseFailureCount);
    r.U32(record.ClearCount);
    r.U32(record.FindCount);
    r.U32(record.FindMissCount);
    r.U32(record.ObjectCount);
  });
}

StatusCode ManagerInfo::Marshal(OutputStream& out) const {
  return Sequence([&] { return Common.Marshal(out); },
                  [&] { return WriteBlock(out, [&](FieldWriter& w) { w.Words(Words); }); });
}

StatusCode ReadManagerInfo(ManagerInfo& record, InputStream& in) {
  record = ManagerInfo{};
  return Sequence([&] { return ReadCommonStatistics(record.Common, in); },
                  [&] { return ReadBlock(in, [&](FieldReader& r) { r.Words(record.Words); }); });
}

StatusCode NetworkInterfaceInfo::Marshal(OutputStream& out) const {
  return Sequence([&] { return Common.Marshal(out); },
                  [&] {
                    return WriteBlock(out, [&](FieldWriter& w) {
                      w.U32(SendFailures);
                      w.U32(NegotiateRequests);
                      w.U32(DatagramsReceived);
                      w.U32(DatagramsSent);
                    });
                  });
}

StatusCode ReadNetworkInterfaceInfo(NetworkInterfaceInfo& record, InputStream& in) {
  record = NetworkInterfaceInfo{};
  return Sequence([&] { return ReadCommonStatistics(record.Common, in); },
                  [&] {
                    return ReadBlock(in, [&](FieldReader& r) {
                      r.U32(record.SendFailures);
                      r.U32(record.NegotiateRequests);
                      r.U32(record.DatagramsReceived);
                      r.U32(record.DatagramsSent);
                    });
                  });
}

StatusCode PeerInfo::Marshal(OutputStream& out) const {
  return Sequence([&] { return Common.Marshal(out); },
                  [&] {
                    return WriteBlock(out, [&](FieldWriter& w) {
                      w.Words(p);
                      w.U32(Phase1Starts);
                      w.U32(PacketsReceived);
                      w.U32(PacketsSent);
                    });
                  });
}

StatusCode ReadPeerInfo(PeerInfo& record, InputStream& in) {
  record = PeerInfo{};
  return Sequence([&] { return ReadCommonStatistics(record.Common, in); },
                  [&] {
                    return ReadBlock(in, [&](FieldReader& r) {
                      r.Words(record.p);
                      r.U32(record.Phase1Starts);
                      r.U32(record.PacketsReceived);
                      r.U32(record.PacketsSent);
                    });
                  });
}

StatusCode Phase1SessionInfo::Marshal(OutputStream& out) const {
  return Sequence([&] { return Common.Marshal(out); },
                  [&] {
                    return WriteBlock(out, [&](FieldWriter& w) {
                      w.U32(w1);
                      w.U32(w2);
                      w.U32(w3);
                      w.U32(w4);
                      w.U32(w6);
                      w.U64(q1);
                      w.U64(BytesProcessed);
                      w.U64(q3);
                      w.U32(DerivedKeyCount);
                      w.U32(w7);
                      w.Bool(Flag);
                    });
                  });
}

StatusCode ReadPhase1SessionInfo(Phase1SessionInfo& record, InputStream& in) {
  record = Phase1SessionInfo{};
  return Sequence([&] { return ReadCommonStatistics(record.Common, in); },
                  [&] {
                    return ReadBlock(in, [&](FieldReader& r) {
                      r.U32(record.w1);
                      r.U32(record.w2);
                      r.U32(record.w3);
                      r.U32(record.w4);
                      r.U32(record.w6);
                      r.U64(record.q1);
                      r.U64(record.BytesProcessed);
                      r.U64(record.q3);
                      r.U32(record.DerivedKeyCount);
                      r.U32(record.w7);
                      r.Bool(record.Flag);
                    });
                  });
}

StatusCode Phase2SessionCounters::Marshal(OutputStream& out) const {
  return WriteBlock(out, [&](FieldWriter& w) {
    w.U64(x1);
    w.U32(x2);
    w.U64(x3);
    w.U64(x4);
    w.U32(x5);
    w.U64(x6);
  });
}

StatusCode ReadPhase2SessionCounters(Phase2SessionCounters& record, InputStream& in) {
  record = Phase2SessionCounters{};
  return ReadBlock(in, [&](FieldReader& r) {
    r.U64(record.x1);
    r.U32(record.x2);
    r.U64(record.x3);
    r.U64(record.x4);
    r.U32(record.x5);
    r.U64(record.x6);
  });
}

StatusCode Phase2SessionInfo::Marshal(OutputStream& out) const {
  return Sequence([&] { return Counters.Marshal(out); },
                  [&] {
                    return WriteBlock(out, [&](FieldWriter& w) {
                      w.U32(y1);
                      w.U32(y2);
                      w.U64(y3);
                    });
                  });
}

StatusCode ReadPhase2SessionInfo(Phase2SessionInfo& record, InputStream& in) {
  record = Phase2SessionInfo{};
  return Sequence([&] { return ReadPhase2SessionCounters(record.Counters, in); },
                  [&] {
                    return ReadBlock(in, [&](FieldReader& r) {
                      r.U32(record.y1);
                      r.U32(record.y2);
                      r.U64(record.y3);
                    });
                  });
}

StatusCode IKECounterBlock::Marshal(OutputStream& out) const {
  return Sequence([&] { return WriteBlock(out, [&](FieldWriter& w) { w.Words(NetworkInterface); }); },
                  [&] { return WriteBlock(out, [&](FieldWriter& w) { w.Words(Peer); }); },
                  [&] { return WriteBlock(out, [&](FieldWriter& w) { w.Words(Phase1Session); }); },
                  [&] { return WriteBlock(out, [&](FieldWriter& w) { w.Words(Phase2Session); }); });
}

StatusCode ReadIKECounterBlock(IKECounterBlock& record, InputStream& in) {
  record = IKECounterBlock{};
  return Sequence([&] { return ReadBlock(in, [&](FieldReader& r) { r.Words(record.NetworkInterface); }); },
                  [&] { return ReadBlock(in, [&](FieldReader& r) { r.Words(record.Peer); }); },
                  [&] { return ReadBlock(in, [&](FieldReader& r) { r.Words(record.Phase1Session); }); },
                  [&] { return ReadBlock(in, [&](FieldReader& r) { r.Words(record.Phase2Session); }); });
}

StatusCode RPCServerCounters::Marshal(OutputStream& out) const {
  return WriteBlock(out, [&](FieldWriter& w) {
    w.U32(ConnectionsAccepted);
    w.U32(ConnectionsRefused);
    w.U32(SessionsStarted);
    w.U32(SessionsEnded);
  });
}

StatusCode ReadRPCServerCounters(RPCServerCounters& record, InputStream& in) {
  record = RPCServerCounters{};
  return ReadBlock(in, [&](FieldReader& r) {
    r.U32(record.ConnectionsAccepted);
    r.U32(record.ConnectionsRefused);
    r.U32(record.SessionsStarted);
    r.U32(record.SessionsEnded);
  });
}

StatusCode IKEStatistics::Marshal(OutputStream& out) const {
  return Sequence([&] { return Counters.Marshal(out); }, [&] { return RPCServer.Marshal(out); },
                  [&] {
                    return WriteBlock(out, [&](FieldWriter& w) {
                      w.U64(CurrentTime);
                      w.U32(EventsQueued);
                      w.U32(EventsRetrieved);
                      w.U32(EventsDiscarded);
                      w.U64(StartTime);
                    });
                  });
}

StatusCode ReadIKEStatistics(IKEStatistics& record, InputStream& in) {
  record = IKEStatistics{};
  return Sequence([&] { return ReadIKECounterBlock(record.Counters, in); },
                  [&] { return ReadRPCServerCounters(record.RPCServer, in); },
                  [&] {
                    return ReadBlock(in, [&](FieldReader& r) {
                      r.U64(record.CurrentTime);
                      r.U32(record.EventsQueued);
                      r.U32(record.EventsRetrieved);
                      r.U32(record.EventsDiscarded);
                      r.U64(record.StartTime);
                    });
                  });
}

VersionInfo::VersionInfo() {
  // Room for 16 characters; a longer date grows it, and a failure here only moves that later.
  (void)BuildDate.EnsureSize(17);
}

void VersionInfo::Clear() {
  Major = Minor = 0;
  Build = u1 = u2 = RPCMajor = RPCMinor = 0;
  BuildDate.Clear();
}

StatusCode VersionInfo::Marshal(OutputStream& out) const {
  FieldWriter w(out);
  w.U8(Major);
  w.U8(Minor);
  w.U16(Build);
  w.U16(u1);
  w.U16(u2);
  w.U16(RPCMajor);
  w.U16(RPCMinor);
  w.Text(BuildDate);
  return w.Status();
}

StatusCode ReadVersionInfo(VersionInfo& record, InputStream& in) {
  record.Clear();
  FieldReader r(in);
  r.U8(record.Major);
  r.U8(record.Minor);
  r.U16(record.Build);
  r.U16(record.u1);
  r.U16(record.u2);
  r.U16(record.RPCMajor);
  r.U16(record.RPCMinor);
  r.Text(record.BuildDate);
  return r.Status();
}

void SystemInfo::Clear() {
  Service.Clear();
  PacketEngine.Clear();
}

StatusCode SystemInfo::Marshal(OutputStream& out) const {
  return Sequence([&] { return Service.Marshal(out); }, [&] { return PacketEngine.Marshal(out); });
}

StatusCode ReadSystemInfo(SystemInfo& record, InputStream& in) {
  record.Clear();
  return Sequence([&] { return ReadVersionInfo(record.Service, in); },
                  [&] { return ReadVersionInfo(record.PacketEngine, in); });
}

StatusCode SALifetime::Marshal(OutputStream& out) const {
  FieldWriter w(out);
  w.U32(LifetimeFlags);
  w.U64(LifetimeBytes);
  w.U64(l2);
  w.U64(LifetimeMilliseconds);
  return w.Status();
}

StatusCode ReadSALifetime(SALifetime& record, InputStream& in) {
  record = SALifetime{};
  FieldReader r(in);
  r.U32(record.LifetimeFlags);
  r.U64(record.LifetimeBytes);
  r.U64(record.l2);
  r.U64(record.LifetimeMilliseconds);
  return r.Status();
}

StatusCode SecurityAssociationInfo::Marshal(OutputStream& out) const {
  if (!KnownSAType(SAType)) return UnsupportedSAType(SAType);
  FieldWriter w(out);
  w.U32(SPI);
  w.Bytes(b1);
  w.U8(SAType);
  w.U32(s1);
  w.U32(s2);
  if (w.Status() < 0) return w.Status();
  StatusCode status = Sequence([&] { return Lifetime.Marshal(out); }, [&] { return RefreshLifetime.Marshal(out); });
  if (status < 0) return status;
  switch (SAType) {
    case SA_INFO_ISAKMP:
      w.U32(KeyLength);
      w.U8(AuthenticationMethod);
      w.U8(EncryptionAlgorithm);
      w.U8(HashAlgorithm);
      break;
    case SA_INFO_AH:
    case SA_INFO_ESP:
      w.U32(EncapsulationMode);
      w.U32(t1);
      w.U8(IPCompAlgorithm);
      w.U32(t2);
      w.U32(IntegrityAlgorithm);
      w.U32(t3);
      if (SAType == SA_INFO_ESP) {
        w.U32(CipherAlgorithm);
        w.U32(t4);
        w.U32(t5);
        w.U32(CipherKeyLength);
        w.U32(t6);
        w.U32(t7);
        w.U32(t8);
      }
      break;
    case SA_INFO_IPCOMP:
      w.U32(EncapsulationMode);
      w.U32(t1);
      w.U32(IPCompAlgorithm);
      break;
    default:
      break;
  }
  return w.Status();
}

StatusCode ReadSecurityAssociationInfo(SecurityAssociationInfo& record, InputStream& in) {
  record = SecurityAssociationInfo{};
  FieldReader r(in);
  r.U32(record.SPI);
  r.Bytes(record.b1);
  r.U8(record.SAType);
  r.U32(record.s1);
  r.U32(record.s2);
  if (r.Status() < 0) return r.Status();
  StatusCode status = Sequence([&] { return ReadSALifetime(record.Lifetime, in); },
                               [&] { return ReadSALifetime(record.RefreshLifetime, in); });
  if (status < 0) return status;
  switch (record.SAType) {
    case SA_INFO_NONE:
      break;
    case SA_INFO_ISAKMP:
      r.U32(record.KeyLength);
      r.U8(record.AuthenticationMethod);
      r.U8(record.EncryptionAlgorithm);
      r.U8(record.HashAlgorithm);
      break;
    case SA_INFO_AH:
    case SA_INFO_ESP:
      r.U32(record.EncapsulationMode);
      r.U32(record.t1);
      r.U8(record.IPCompAlgorithm);
      r.U32(record.t2);
      r.U32(record.IntegrityAlgorithm);
      r.U32(record.t3);
      if (record.SAType == SA_INFO_ESP) {
        r.U32(record.CipherAlgorithm);
        r.U32(record.t4);
        r.U32(record.t5);
        r.U32(record.CipherKeyLength);
        r.U32(record.t6);
        r.U32(record.t7);
        r.U32(record.t8);
      }
      break;
    case SA_INFO_IPCOMP:
      r.U32(record.EncapsulationMode);
      r.U32(record.t1);
      r.U32(record.IPCompAlgorithm);
      break;
    default:
      return UnsupportedSAType(record.SAType);
  }
  return r.Status();
}

void SessionInfo::Clear() {
  SAParameterCount = 0;
  HasGroup = false;
  GroupDescription = z1 = z2 = z3 = 0;
  for (uint8_t& byte : InitiatorCookie) byte = 0;
  for (uint8_t& byte : ResponderCookie) byte = 0;
  MessageId = 0;
  Flag = false;
  SessionText.Clear();
}

StatusCode SessionInfo::Marshal(OutputStream& out) const {
  FieldWriter w(out);
  w.U32(SAParameterCount);
  w.Bool(HasGroup);
  w.U32(GroupDescription);
  w.U32(z1);
  w.U32(z2);
  w.U32(z3);
  w.U32(MessageId);
  w.Bytes(InitiatorCookie);
  w.Bytes(ResponderCookie);
  w.Bool(Flag);
  w.Text(SessionText);
  return w.Status();
}

StatusCode ReadSessionInfo(SessionInfo& record, InputStream& in) {
  record.Clear();
  FieldReader r(in);
  r.U32(record.SAParameterCount);
  r.Bool(record.HasGroup);
  r.U32(record.GroupDescription);
  r.U32(record.z1);
  r.U32(record.z2);
  r.U32(record.z3);
  r.U32(record.MessageId);
  r.Bytes(record.InitiatorCookie);
  r.Bytes(record.ResponderCookie);
  r.Bool(record.Flag);
  r.Text(record.SessionText);
  return r.Status();
}
