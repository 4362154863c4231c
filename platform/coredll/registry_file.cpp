// Writing and reading the text form of the registry file.
#include "coredll/registry_file.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace coredll {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::string_view kEndLinePrefix = "end crc32 ";

// The end line (without its line feed) of a file whose text before it is `text`.
std::string EndLine(std::string_view text) {
  std::string line(kEndLinePrefix);
  const std::uint32_t crc = Crc32(text);
  for (int shift = 28; shift >= 0; shift -= 4) line += kHexDigits[(crc >> shift) & 0xF];
  return line;
}

bool IsVerbatim(char16_t c) { return c >= 0x20 && c <= 0x7E && c != u'%' && c != u'"'; }

void AppendEscaped(std::string& out, std::u16string_view text) {
  for (const char16_t c : text) {
    if (IsVerbatim(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
  }
}

void AppendHexByte(std::string& out, BYTE byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

void AppendData(std::string& out, const RegistryValue& value) {
  const std::vector<BYTE>& data = value.data;
  if (value.type == REG_DWORD && data.size() == 4) {
    out += "dword:";
    for (int i = 3; i >= 0; --i) AppendHexByte(out, data[static_cast<std::size_t>(i)]);
    return;
  }
  const bool terminatedText = value.type == REG_SZ && data.size() >= 2 && data.size() % 2 == 0 &&
                              data[data.size() - 2] == 0 && data.back() == 0;
  if (terminatedText) {
    std::u16string text;
    for (std::size_t i = 0; i + 2 < data.size(); i += 2) text += static_cast<char16_t>(data[i] | data[i + 1] << 8);
    out += "sz:\"";
    AppendEscaped(out, text);
    out += '"';
    return;
  }
  std::string type;  // in hex, without leading zeros
  for (DWORD rest = value.type; type.empty() || rest != 0; rest >>= 4) {
    type.insert(type.begin(), kHexDigits[rest & 0xF]);
  }
  out += "hex(" + type + "):";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i != 0) out += ',';
    AppendHexByte(out, data[i]);
  }
}

void AppendValues(std::string& out, const RegistryKey& key, const std::string& path) {
  out += "\n[" + path + "]\n";
  for (const auto& [folded, value] : key.values) {
    out += '"';
    AppendEscaped(out, value.name);
    out += "\"=";
    AppendData(out, value);
    out += '\n';
  }
}

// The key and every key below it, each before its subkeys, subkeys in folded-name order. The walk
// keeps its own stack, so the depth of the tree costs no call depth.
void AppendKey(std::string& out, const RegistryKey& top, const std::string& topPath) {
  struct Level {
    const RegistryKey* key;
    std::map<std::u16string, std::unique_ptr<RegistryKey>>::const_iterator next;
    std::size_t pathLength;
  };
  std::string path = topPath;
  AppendValues(out, top, path);
  std::vector<Level> stack{{&top, top.subkeys.begin(), path.size()}};
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.key->subkeys.end()) {
      stack.pop_back();
      continue;
    }
    const RegistryKey& subkey = *level.next->second;
    ++level.next;
    path.resize(level.pathLength);
    if (!path.empty()) path += '\\';
    AppendEscaped(path, subkey.name);
    AppendValues(out, subkey, path);
    stack.push_back({&subkey, subkey.subkeys.begin(), path.size()});
  }
}

std::optional<unsigned> HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// A number of 1 to `maxDigits` hex digits filling the whole text.
std::optional<std::uint32_t> ParseHex(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::uint32_t number = 0;
  for (const char c : text) {
    const auto digit = HexDigit(c);
    if (!digit) return std::nullopt;
    number = number << 4 | *digit;
  }
  return number;
}

std::optional<std::u16string> Unescape(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const std::string_view digits = text.substr(i + 1, 4);
      const auto unit = digits.size() == 4 ? ParseHex(digits, 4) : std::nullopt;
      if (!unit) return std::nullopt;
      out += static_cast<char16_t>(*unit);
      i += 4;
    } else if (IsVerbatim(static_cast<unsigned char>(c))) {
      out += static_cast<char16_t>(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// `"text"` filling the whole input.
std::optional<std::u16string> ParseQuoted(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  return Unescape(text.substr(1, text.size() - 2));
}

std::optional<RegistryValue> ParseData(std::string_view text) {
  RegistryValue value;
  if (text.starts_with("dword:")) {
    const std::string_view digits = text.substr(6);
    const auto number = digits.size() == 8 ? ParseHex(digits, 8) : std::nullopt;
    if (!number) return std::nullopt;
    value.type = REG_DWORD;
    value.data.reserve(4);
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<BYTE>(*number >> (8 * i)));
    return value;
  }
  if (text.starts_with("sz:")) {
    const auto unescaped = ParseQuoted(text.substr(3));
    if (!unescaped) return std::nullopt;
    value.type = REG_SZ;
    value.data.reserve(2 * (unescaped->size() + 1));
    for (const char16_t unit : *unescaped + u'\0') {
      value.data.push_back(static_cast<BYTE>(unit & 0xFF));
      value.data.push_back(static_cast<BYTE>(unit >> 8));
    }
    return value;
  }
  if (text.starts_with("hex(")) {
    const std::size_t close = text.find("):");
    const auto type = close != std::string_view::npos ? ParseHex(text.substr(4, close - 4), 8) : std::nullopt;
    if (!type) return std::nullopt;
    value.type = *type;
    // Two digits a byte, the bytes separated by ",".
    std::string_view bytes = text.substr(close + 2);
    value.data.reserve((bytes.size() + 1) / 3);
    while (!bytes.empty()) {
      const auto byte = bytes.size() >= 2 ? ParseHex(bytes.substr(0, 2), 2) : std::nullopt;
      if (!byte) return std::nullopt;
      value.data.push_back(static_cast<BYTE>(*byte));
      bytes.remove_prefix(2);
      if (bytes.empty()) break;
      if (bytes.front() != ',' || bytes.size() == 1) return std::nullopt;
      bytes.remove_prefix(1);
    }
    return value;
  }
  return std::nullopt;
}

// "[path]": opens (creating) the key; each key may have one section only.
RegistryKey* ParseSection(std::string_view line, RegistryKey& root, std::set<const RegistryKey*>& seen) {
  if (line.size() < 2 || line.back() != ']') return nullptr;
  std::string_view path = line.substr(1, line.size() - 2);
  RegistryKey* key = &root;
  for (std::size_t depth = 1; !path.empty(); ++depth) {
    if (depth > kMaxKeyDepth) return nullptr;
    const std::size_t separator = path.find('\\');
    const auto name = Unescape(path.substr(0, separator));
    if (!name || !IsValidKeyName(*name)) return nullptr;
    bool created = false;
    key = &key->CreateSubkey(*name, created);
    if (separator == std::string_view::npos) break;
    path.remove_prefix(separator + 1);
    if (path.empty()) return nullptr;  // a trailing separator
  }
  return seen.insert(key).second ? key : nullptr;
}

// `"name"=data` into the key; a name given twice makes the file corrupt.
bool ParseValue(std::string_view line, RegistryKey& key) {
  const std::size_t close = line.find('"', 1);
  if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != '=') return false;
  const auto name = ParseQuoted(line.substr(0, close + 1));
  if (!name || !IsValidValueName(*name)) return false;
  auto value = ParseData(line.substr(close + 2));
  if (!value) return false;
  value->name = *name;
  return key.values.try_emplace(FoldName(*name), std::move(*value)).second;
}

}  // namespace

std::uint32_t Crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
    return entries;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) crc = table[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string SerializeRegistry(const RegistryKey& root) {
  std::string out(kRegistryFileHeader);
  out += '\n';
  if (!root.values.empty()) {
    AppendKey(out, root, "");
  } else {
    for (const auto& [folded, subkey] : root.subkeys) {
      std::string path;
      AppendEscaped(path, subkey->name);
      AppendKey(out, *subkey, path);
    }
  }
  out += EndLine(out);
  out += '\n';
  return out;
}

std::unique_ptr<RegistryKey> ParseRegistry(std::string_view text, std::string* problem) {
  auto refuse = [problem](std::string why) -> std::unique_ptr<RegistryKey> {
    if (problem != nullptr) *problem = std::move(why);
    return nullptr;
  };
  if (text.empty()) return refuse("it is empty");
  const std::size_t headerEnd = text.find('\n');
  std::string_view header = text.substr(0, headerEnd);
  if (header.ends_with('\r')) header.remove_suffix(1);
  std::string_view body = headerEnd == std::string_view::npos ? std::string_view() : text.substr(headerEnd + 1);
  if (header == kRegistryFileHeader) {
    // The end line: the last line, after the header.
    const std::size_t lastStart = text.ends_with('\n') ? text.rfind('\n', text.size() - 2) + 1 : 0;
    const std::string_view last = text.substr(lastStart, text.size() - 1 - lastStart);
    if (lastStart == 0 || lastStart <= headerEnd || !last.starts_with(kEndLinePrefix)) {
      return refuse("it has no end line (cut short?)");
    }
    if (last != EndLine(text.substr(0, lastStart))) return refuse("its checksum does not match its content");
    body = text.substr(headerEnd + 1, lastStart - headerEnd - 1);
  } else if (header != kRegistryFileHeaderVersion1) {
    return refuse(header.starts_with("KestrovaVPN Registry ") ? "it is of an unknown version" : "it has no header");
  }

  auto root = std::make_unique<RegistryKey>();
  std::set<const RegistryKey*> seen;
  RegistryKey* current = nullptr;
  for (int number = 2; !body.empty(); ++number) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      current = ParseSection(line, *root, seen);
      if (current != nullptr) continue;
    } else if (line.front() == '"' && current != nullptr && ParseValue(line, *current)) {
      continue;
    }
    return refuse("line " + std::to_string(number) + " is not understood");
  }
  return root;
}

}  // namespace coredll
