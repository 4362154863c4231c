// The policy manager's log-on over the IKE RPC to the service's server code, which serves the
// policy-store calls from the service's own store: the connection, the log-on answers, and a
// connection written, read, activated and validated through the proxies.
#include <gtest/gtest.h>

#include <string>

#include "policystore_fixture.h"
#include "storeserver.h"

namespace {

using clienttest::FillConnection;

class LogonTest : public clienttest::PolicyStoreTest {
 protected:
  void SetUp() override {
    PolicyStoreTest::SetUp();
    StartLog(LOG_LEVEL_ALL);
  }
  void TearDown() override {
    remote_ = std::make_unique<PolicyManager>();  // drops the connection first
    server_.Stop();
    PolicyStoreTest::TearDown();
  }
  // The server in a network namespace of this process's own.
  bool StartServer() {
    std::string reason;
    if (!clienttest::EnterOwnNetworkNamespace(reason)) {
      skip_ = reason;
      return false;
    }
    EXPECT_EQ(server_.Start(store_.Get()), MSUCCESS);
    return true;
  }

  clienttest::StoreServer server_;
  std::unique_ptr<PolicyManager> remote_ = std::make_unique<PolicyManager>();
  std::string skip_;
};

TEST_F(LogonTest, ConnectionWrittenReadAndActivatedThroughTheService) {
  if (!StartServer()) GTEST_SKIP() << skip_;
  StatusCode status = -1;
  EXPECT_EQ(remote_->RescanPolicy(status), MSUCCESS);  // before the log-on: nothing to ask
  EXPECT_EQ(server_.Rescans(), 0);
  ASSERT_EQ(remote_->Logon(status, TStringRef(clienttest::kAdministrator), TStringRef(clienttest::kAdministratorPassword)),
            MSUCCESS);
  ASSERT_TRUE(remote_->IsLoggedOn());
  ASSERT_TRUE(*remote_->GetSystemInterface());

  EXPECT_TRUE(remote_->HasDefaultBypassRules());
  PolicyGuiData data(TStringRef(""));
  FillConnection(data);
  ASSERT_EQ(remote_->WriteToPolicyStore(status, data), MSUCCESS);
  EXPECT_TRUE(Find(NAMED_OBJECT_IKE_IDENTITY, "Office_IKE Identity"));
  PolicyGuiData back(TStringRef("Office"));
  ASSERT_EQ(remote_->ReadFromPolicyStore(status, back), MSUCCESS);
  EXPECT_EQ(back.GetGatewayAddress(), IPAddress(203, 0, 113, 10));
  EXPECT_STREQ(back.GetSharedSecret().CStr(), "group secret");
  EXPECT_STREQ(back.GetXAuthPassword().CStr(), "alice pw");
  EXPECT_EQ(List(back.GetTunnelSubnets()).size(), 2u);

  ASSERT_EQ(remote_->ActivateConnection(status, TStringRef("Office")), MSUCCESS);
  EXPECT_EQ(remote_->RescanPolicy(status), MSUCCESS);
  EXPECT_EQ(server_.Rescans(), 1);
  EXPECT_EQ(remote_->ValidateConfiguration(status), MSUCCESS);
  MStringList names;
  remote_->GetConnectionNames(status, names);
  EXPECT_EQ(List(names), std::vector<std::string>{"Office"});
  ASSERT_EQ(remote_->DeleteConnection(status, TStringRef("Office")), MSUCCESS);
  EXPECT_FALSE(Find(NAMED_OBJECT_IKE_IDENTITY, "Office_IKE Identity"));
  EXPECT_TRUE(Names(NAMED_OBJECT_IP_PROTOCOL_ENDPOINT).empty());
}

TEST_F(LogonTest, RefusedLogOnsAndNoService) {
  std::string reason;
  if (!clienttest::EnterOwnNetworkNamespace(reason)) GTEST_SKIP() << reason;
  StatusCode status = 0;
  // Nobody listens on the service's port.
  EXPECT_EQ(remote_->Logon(status, TStringRef(clienttest::kAdministrator), TStringRef("x")), -15);
  EXPECT_FALSE(remote_->IsLoggedOn());

  ASSERT_EQ(server_.Start(store_.Get()), MSUCCESS);
  const StatusCode wrong = remote_->Logon(status, TStringRef(clienttest::kAdministrator), TStringRef("wrong"));
  EXPECT_TRUE(wrong == MERR_END_OF_DATA || wrong == MERR_IO) << static_cast<int>(wrong);
  // A name of 65 characters does not fit its string: the service is sent an empty one.
  const std::string longName(65, 'u');
  const StatusCode tooLong =
      remote_->Logon(status, TStringRef(longName.c_str()), TStringRef(clienttest::kAdministratorPassword));
  EXPECT_TRUE(tooLong == MERR_END_OF_DATA || tooLong == MERR_IO) << static_cast<int>(tooLong);
  EXPECT_TRUE(Logged("TString::EnsureSize() Overflow size requested 66 max size was 65"));
}

TEST_F(LogonTest, CredentialsAnswerTheTwoQuestionsOnly) {
  PolicyStoreCredentials credentials(TStringRef("user"), TStringRef("secret"));
  const TConstString* answer = nullptr;
  ASSERT_EQ(credentials.Answer(answer, 1, 0, ByteArray()), MSUCCESS);
  EXPECT_STREQ(answer->CStr(), "user");
  ASSERT_EQ(credentials.Answer(answer, 2, 0, ByteArray()), MSUCCESS);
  EXPECT_STREQ(answer->CStr(), "secret");
  EXPECT_EQ(credentials.Answer(answer, 3, 0, ByteArray()), -5);
  EXPECT_TRUE(Logged("Unknown Question 3"));
}

}  // namespace
