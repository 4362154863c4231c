#include <gtest/gtest.h>

#include <string>

#include "coredll/registry.h"
#include "ndis/ndis.h"

namespace {

class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coredll::UseInMemoryRegistry();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVFW\\Parms", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    DWORD number = 1500;
    RegSetValueExW(key, u"MaxFrame", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
    const char16_t text[] = u"kvfl";
    RegSetValueExW(key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    RegCloseKey(key);
    NdisInitUnicodeString(&path_, u"Comm\\KVFW\\Parms");
    NDIS_STATUS status;
    NdisOpenProtocolConfiguration(&status, &handle_, &path_);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
  }
  void TearDown() override { NdisCloseConfiguration(handle_); }

  NDIS_STATUS Read(const WCHAR* keyword, NDIS_PARAMETER_TYPE type, PNDIS_CONFIGURATION_PARAMETER* value) {
    NDIS_STRING name;
    NdisInitUnicodeString(&name, keyword);
    NDIS_STATUS status;
    NdisReadConfiguration(&status, value, handle_, &name, type);
    return status;
  }
  static std::u16string TextOf(const NDIS_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

  NDIS_STRING path_{};
  NDIS_HANDLE handle_ = nullptr;
};

TEST_F(ConfigurationTest, ReadsValuesOfTheKeyByType) {
  PNDIS_CONFIGURATION_PARAMETER value = nullptr;
  ASSERT_EQ(Read(u"MaxFrame", NdisParameterInteger, &value), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value->ParameterData.IntegerData, 1500u);
  ASSERT_EQ(Read(u"name", NdisParameterString, &value), NDIS_STATUS_SUCCESS);  // names ignore case
  EXPECT_EQ(TextOf(value->ParameterData.StringData), u"kvfl");

  EXPECT_EQ(Read(u"Missing", NdisParameterInteger, &value), NDIS_STATUS_FAILURE);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(Read(u"Name", NdisParameterInteger, &value), NDIS_STATUS_FAILURE);  // another type
}

TEST_F(ConfigurationTest, WrittenValuesReadBack) {
  NDIS_CONFIGURATION_PARAMETER multi{};
  multi.ParameterType = NdisParameterMultiString;
  static const WCHAR kBindings[] = u"TCPIP\0IrDA";
  multi.ParameterData.StringData.Buffer = const_cast<WCHAR*>(kBindings);
  multi.ParameterData.StringData.Length = sizeof kBindings - sizeof(WCHAR);
  NDIS_STRING keyword;
  NdisInitUnicodeString(&keyword, u"UpperBind");
  NDIS_STATUS status;
  NdisWriteConfiguration(&status, handle_, &keyword, &multi);
  ASSERT_EQ(status, NDIS_STATUS_SUCCESS);

  PNDIS_CONFIGURATION_PARAMETER value = nullptr;
  ASSERT_EQ(Read(u"UpperBind", NdisParameterMultiString, &value), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(TextOf(value->ParameterData.StringData), std::u16string(kBindings, 10));

  NDIS_CONFIGURATION_PARAMETER number{};
  number.ParameterType = NdisParameterHexInteger;
  number.ParameterData.IntegerData = 0x1234;
  NdisInitUnicodeString(&keyword, u"BusType");
  NdisWriteConfiguration(&status, handle_, &keyword, &number);
  ASSERT_EQ(Read(u"BusType", NdisParameterInteger, &value), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value->ParameterData.IntegerData, 0x1234u);
}

TEST(Configuration, MissingKeyFailsToOpen) {
  coredll::UseInMemoryRegistry();
  NDIS_WRAPPER_CONFIGURATION context{};
  NdisInitUnicodeString(&context.RegistryPath, u"Comm\\Nothing\\Parms");
  NDIS_STATUS status;
  NDIS_HANDLE handle = reinterpret_cast<NDIS_HANDLE>(1);
  NdisOpenConfiguration(&status, &handle, &context);
  EXPECT_EQ(status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
