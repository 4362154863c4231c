/*
 * Admits a connection by who is at its other end, then checks one user name and password sent over
 * it. Authenticate writes the authentication type, reads both strings, and compares first the name
 * and then the password's digest with what the system layer holds for the administrator. Both
 * refusals are logged with the name passed through LoggedName. The result pointer is filled only
 * at the very end, so a caller finds it null after any failure.
 */
#include "q2ike/rpc/auth/rpcpapserverauth.h"

#include <new>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"
#include "mlib/bytearray.h"
#include "q2ike/rpc/server/rpcprotocol.h"
#include "q2ike/system/administratorlogon.h"

namespace {

// The user name as the log may show it: a control character (a newline would start a line of
// its own) as \xNN, a backslash as \\.
struct LoggedName {
  // One byte can take four characters, so the loop runs only while four and the terminator still
  // fit. Newline 0x0A becomes \x0a: high nibble 0, low nibble 10. Bytes from 0x80 up pass
  // unchanged; the unsigned cast keeps them from comparing as negative.
  explicit LoggedName(const TString& name) {
    static const char kHex[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < name.Length() && at + 4 < sizeof text; ++i) {
      const auto c = static_cast<unsigned char>(name.GetBuffer()[i]);
      if (c >= 0x20 && c != 0x7F && c != '\\') {
        text[at++] = static_cast<char>(c);
      } else if (c == '\\') {
        text[at++] = '\\';
        text[at++] = '\\';
      } else {
        text[at++] = '\\';
        text[at++] = 'x';
        text[at++] = kHex[c >> 4];
        text[at++] = kHex[c & 0xF];
      }
    }
    text[at] = 0;
  }
  // Four characters a byte at most, for the longest name a request may carry.
  char text[4 * q2ikerpc::kMaxStringLength + 1];
};

}  // namespace

C_RPCServerAuth* C_RPCServerAuth::Create() { return new (std::nothrow) C_RPCServerAuth(); }

bool C_RPCServerAuth::AcceptConnection(const IPAddress& address, std::uint16_t /*port*/, winsock::SOCKET socket) {
  if (!(address == IPAddress(127, 0, 0, 1))) return false;
  return winsock::PeerIsRootOrSameUser(socket);
}

StatusCode C_RPCServerAuth::Authenticate(TRefPointer<RefCountedObject>& result, InputStream& in, OutputStream& out) {
  result.Reset();
  StatusCode status = out.WriteU32BE(q2ikerpc::kAuthUserNamePassword);
  if (status >= 0) status = out.Flush();
  if (status < 0) return status;

  q2ikerpc::RpcString userName;
  q2ikerpc::RpcString password;
  // The password's characters leave no copy behind on any way out.
  struct Wipe {
    // Declared after password, so it is destroyed first and the buffer still exists when it is
    // overwritten.
    TString& text;
    ~Wipe() { SecureZero(text.GetBuffer(), text.Length()); }
  } wipePassword{password};
  if ((status = q2ikerpc::ReadString(in, userName)) < 0) return status;
  if ((status = q2ikerpc::ReadString(in, password)) < 0) return status;

  TStaticString<q2ikesystem::kMaxAdministratorUserName + 1> administrator;
  if ((status = q2ikesystem::GetAdministratorUserName(administrator)) < 0) return status;
  // An empty administrator name refuses everyone; without the length check an empty user name
  // would equal it.
  if (administrator.Length() == 0 || !userName.Equals(administrator)) {
    LogWarning(GetGlobalLog(), 0, "PAP Auth - Invalid User Name %s", LoggedName(userName).text);
    return MERR_FAILED;
  }

  uint8_t digest[q2ikesystem::kPasswordDigestLength] = {};
  ByteArray digestView(digest, sizeof digest);
  mCrypto::CryptoLib* crypto = mCrypto::CryptoLib::m_grpInstance.Get();
  // Stands when there is no crypto library, so that case returns its own error and is not logged
  // as a wrong password.
  status = MERR_WRONG_STATE;
  if (crypto != nullptr)
    status = crypto->Hash(mCrypto::kHashSHA1, ConstByteArray(password.GetBuffer(), password.Length()), digestView);
  const bool matches = status >= 0 && digestView.Size() == sizeof digest &&
                       mCrypto::CryptoLib::EqualInConstantTime(
                           ConstByteArray(digest, sizeof digest), q2ikesystem::GetAdministratorPasswordHash());
  SecureZero(digest, sizeof digest);
  if (status < 0) return status;
  if (!matches) {
    LogWarning(GetGlobalLog(), 0, "PAP Auth - Invalid Password For User %s", LoggedName(userName).text);
    return MERR_FAILED;
  }

  auto* token = new (std::nothrow) RefCountedObject();
  if (token == nullptr) {
    LogAllocationFailure("apAuthMgr", "q2ike/rpc/auth/rpcpapserverauth", 81);
    return MERR_NO_MEMORY;
  }
  result = token;
  return MSUCCESS;
}
