// What the client's tests share: credentials that record the questions, a scripted server's
// handler that answers the log-on's mode probe, the marshalled bytes of objects and records, and
// a fixture with the base library's log and sockets.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/bytearraystream.h"
#include "mlib/log.h"
#include "mlib/socket/msocket.h"
#include "mlib_test_support.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/rpc/client/rpcsystem.h"
#include "q2ike/util/filterentry.h"
#include "scripted_ikerpc_server.h"

namespace rpcclienttest {

using ikerpctest::Greeting;
using ikerpctest::Reply;
using ikerpctest::Request;
using ikerpctest::ScriptedServer;
using ikerpctest::U16;
using ikerpctest::U32;
using q2ikerpc::client::C_RPCCall;


using ikerpctest::Greeting;
using ikerpctest::Reply;
using ikerpctest::Request;
using ikerpctest::ScriptedServer;
using ikerpctest::U16;
using ikerpctest::U32;
using q2ikerpc::client::C_RPCCall;

// As the server records it: the NUL ended the build text.
inline const std::string kClientVersionBytes = std::string("\x00\x07\x00\x01", 4) + "Feb 22 2006 18:34:15";

// Notes each question before answering it, so a test can prove from an empty list that the log-on
// never got as far as asking. The answers point into the object's own strings, so it must live as
// long as they are read.
class Credentials : public C_RPCCredentials {
 public:
  Credentials(const char* user, const char* password) : user_(user), password_(password) {}
  StatusCode Answer(const TConstString*& answer, int question, int value, const ByteArray& data) override {
    questions.push_back(question);
    // The log-on's questions are expected to carry no parameter: value 0 and no data.
    EXPECT_EQ(value, 0);
    EXPECT_EQ(data.Size(), 0u);
    if (question == kRPCQuestionUserName) answer = &user_;
    else if (question == kRPCQuestionPassword) answer = &password_;
    else return MERR_NOT_FOUND;
    return MSUCCESS;
  }
  std::vector<int> questions;

 private:
  TStringRef user_;
  TStringRef password_;
};

// The mode probe (the first call) answered; everything else by the test's handler, or -12.
inline ScriptedServer::Handler WithProbe(ScriptedServer::Handler more = nullptr) {
  // The flag is shared because the handler may be copied. Copies with a flag of their own could
  // each answer a probe.
  auto probed = std::make_shared<bool>(false);
  return [more, probed](const Request& r) -> std::optional<std::string> {
    // Only the first 0x104 is taken here. A later GetMode goes to the test's handler, which can
    // then report another mode, such as 1.
    if (!*probed && r.function == 0x104) {
      *probed = true;
      return Reply(0, U32(0));
    }
    if (more) return more(r);
    return Reply(-12);
  };
}

// For objects that report through a status argument. The bytes are copied with their length, so
// zeros inside them survive and the string outlives the stream.
template <class Object>
std::string Marshalled(const Object& object) {
  ExpandingByteArrayOutputStream out;
  StatusCode status = MSUCCESS;
  object.Marshal(status, out);
  EXPECT_GE(status, 0);
  const ConstByteArray bytes = out.GetByteArray();
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
}

// The same for records, whose Marshal returns its status instead of taking one.
template <class Record>
std::string RecordBytes(const Record& record) {
  ExpandingByteArrayOutputStream out;
  EXPECT_GE(record.Marshal(out), 0);
  const ConstByteArray bytes = out.GetByteArray();
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
}

inline TRefPointer<C_NamedObject> FilterEntry(const char* name, const IPAddress& address) {
  StatusCode status = MSUCCESS;
  TRefPointer<C_NamedObject> rp(new C_FilterEntryIPv4Address(status, TStringRef(name), false, true, address, 7));
  EXPECT_EQ(status, MSUCCESS);
  return rp;
}

// Adding the character '\0' really appends a byte, where adding the literal "\0" would append
// nothing: Name("gone") has five bytes.
inline std::string Name(const char* text) { return std::string(text) + '\0'; }

// The directory walk opens a descriptor of its own and counts it too. That adds the same amount to
// each count, so only the comparison of two counts means anything.
inline std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class RpcClientTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog(LOG_LEVEL_ALL);
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
  }
  // Undoes SetUp in reverse: the sockets go before the base fixture.
  void TearDown() override {
    SocketsCleanup();
    DeviceRootTest::TearDown();
  }

  StatusCode Connect(const ScriptedServer& server, TRefPointer<C_RPCClient>& rpClient, const char* user = "admin",
                     const char* password = "secret") {
    // These credentials end with this call, so the log-on must have asked all its questions by the
    // time Create returns.
    Credentials credentials(user, password);
    return C_RPCClient::Create(rpClient, credentials, IPAddress(127, 0, 0, 1), server.Port());
  }
  // A connection and its system proxy.
  TRefPointer<C_RPCSystem> System(const ScriptedServer& server) {
    // This reference is dropped on return, and the tests go on calling through the system proxy
    // alone.
    TRefPointer<C_RPCClient> rpClient;
    EXPECT_EQ(Connect(server, rpClient), MSUCCESS);
    TRefPointer<C_RPCSystem> rpSystem;
    // After a failed connection the result stays empty, which callers must check before using it.
    if (rpClient) {
      EXPECT_EQ(C_RPCSystem::Create(rpSystem, rpClient), MSUCCESS);
    }
    return rpSystem;
  }
};

}  // namespace rpcclienttest
