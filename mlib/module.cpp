#include "mlib/module.h"

#include <cctype>
#include <cstring>

namespace {

bool IsExeSuffix(const char* text) {
  const char* suffix = ".exe";
  for (; *text != '\0' && *suffix != '\0'; ++text, ++suffix)
    if (std::tolower(static_cast<unsigned char>(*text)) != *suffix) return false;
  return *text == '\0' && *suffix == '\0';
}

TStaticString<257> g_moduleFolder;
TStaticString<65> g_moduleName;

}  // namespace

StatusCode SetModulePath(const char* programPath) {
  g_moduleFolder.Clear();
  g_moduleName.Clear();
  if (programPath == nullptr) return MERR_INVALID_ARGUMENT;
  TStringRef path(programPath);

  const char* separator = std::strrchr(programPath, '/');
  if (separator == nullptr) separator = std::strrchr(programPath, '\\');
  StatusCode status = MSUCCESS;
  if (separator == nullptr) {
    status = g_moduleFolder.Assign("./", 2);
    if (status >= 0) status = g_moduleName.Assign(path);
  } else {
    uint32_t folderLength = static_cast<uint32_t>(separator - programPath) + 1;
    status = g_moduleFolder.AssignRange(path, 0, folderLength);
    if (status >= 0) status = g_moduleName.AssignRange(path, folderLength, TConstString::npos);
  }
  if (status < 0) return status;

  const char* dot = std::strrchr(g_moduleName.CStr(), '.');
  if (dot != nullptr && IsExeSuffix(dot))
    g_moduleName.SetLength(static_cast<uint32_t>(dot - g_moduleName.CStr()));
  return MSUCCESS;
}

const TConstString& GetModuleFolder() { return g_moduleFolder; }
const TConstString& GetModuleName() { return g_moduleName; }
