// The diagnostic path: error details, the 1,024-character message limit, portable pointers.
#include "wrapper_fixture.h"

#include <cstdio>
#include <cstring>

namespace {

class Diagnostics : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    ASSERT_EQ(R_CR_new(lib_->pCryptoCtx, R_CR_TYPE_DIGEST, R_CR_ID_SHA1, R_CR_SUB_NONE, &obj_), 0);
  }
  void TearDown() override {
    R_CR_free(obj_);
    WrapperTest::TearDown();
  }
  // An object whose last call failed, with the kit's texts filled in.
  R_CR* FailedObject() {
    unsigned char out[20];
    unsigned length = 0;
    EXPECT_NE(R_CR_digest_final(obj_, out, &length), 0);  // final before init
    return obj_;
  }
  R_CR* obj_ = nullptr;
};

TEST_F(Diagnostics, DetailSizeQueryThenExactBuffer) {
  R_CR* obj = FailedObject();
  unsigned size = 0;
  ASSERT_EQ(cryptowrap_get_error_details(obj, nullptr, &size), CRYPTOWRAP_ERR_BUFFER_TOO_SMALL);
  ASSERT_GT(size, 1u);
  std::string text(size, '\x7f');
  unsigned given = size;
  ASSERT_EQ(cryptowrap_get_error_details(obj, text.data(), &given), 0);
  EXPECT_EQ(given, size);
  EXPECT_EQ(text[size - 1], '\0');
  text.resize(size - 1);
  // "Error = '%s', Detail = '%s', Reason = '%s', File '%s', Line %d, Function '%s'."
  std::size_t at = 0;
  for (const char* part : {"Error = '", "', Detail = '", "', Reason = '", "', File '", "', Line ",
                           ", Function 'R_CR_digest_final'."}) {
    const std::size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "'" << part << "' missing in " << text;
    at = found + std::strlen(part);
  }
  EXPECT_EQ(at, text.size()) << text;
  unsigned tooSmall = size - 1;
  EXPECT_EQ(cryptowrap_get_error_details(obj, text.data(), &tooSmall), CRYPTOWRAP_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(tooSmall, size);
}

TEST_F(Diagnostics, MissingArgumentsAndUnknownTexts) {
  unsigned size = 5;
  EXPECT_EQ(cryptowrap_get_error_details(obj_, nullptr, &size), CRYPTOWRAP_ERR_NULL_ARG);
  EXPECT_EQ(cryptowrap_get_error_details(nullptr, nullptr, &size), CRYPTOWRAP_ERR_NULL_ARG);
  EXPECT_EQ(cryptowrap_get_error_details(obj_, nullptr, nullptr), CRYPTOWRAP_ERR_NULL_ARG);

  // An object that has reported nothing: every text is absent.
  char text[200];
  size = sizeof text;
  ASSERT_EQ(cryptowrap_get_error_details(obj_, text, &size), 0);
  EXPECT_STREQ(text,
               "Error = 'UNKNOWN', Detail = 'UNKNOWN', Reason = 'UNKNOWN', File 'UNKNOWN', Line 0, Function 'UNKNOWN'.");
}

TEST_F(Diagnostics, ErrorLoggerAppendsDetailsWithinTheLimit) {
  R_CR* obj = FailedObject();
  CapturedLog::Clear();
  cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, obj, "op: *ERROR* thing returned %d, ", 7);
  cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, obj, "%s", std::string(1020, 'x').c_str());
  cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, nullptr, "%s", std::string(3000, 'y').c_str());
  std::vector<std::pair<int, std::string>> lines;  // the size queries also log at information level
  for (const auto& line : CapturedLog::Lines())
    if (line.first == CRYPTOWRAP_LOG_ERROR) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << CapturedLog::All();
  EXPECT_EQ(lines[0].second.rfind("op: *ERROR* thing returned 7, Error = '", 0), 0u) << lines[0].second;
  EXPECT_EQ(lines[1].second.size(), kCryptoWrapMaxMessage);
  EXPECT_EQ(lines[1].second.substr(1020), "Erro");
  EXPECT_EQ(lines[2].second, std::string(kCryptoWrapMaxMessage, 'y'));
}

TEST_F(Diagnostics, PointersArePrintedWhole) {
  char buffer[8];
  unsigned size = 5;
  CapturedLog::Clear();
  cryptowrap_get_error_details(nullptr, buffer, &size);
  char expected[64];
  std::snprintf(expected, sizeof expected, "pszDetails = %p,", static_cast<void*>(buffer));
  EXPECT_TRUE(CapturedLog::Contains(expected)) << CapturedLog::All();
}

}  // namespace
