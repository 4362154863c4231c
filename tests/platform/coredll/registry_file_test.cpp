// The registry file's text form, read and written directly.
#include "coredll/registry_file.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

using coredll::ParseRegistry;
using coredll::RegistryKey;
using coredll::RegistryValue;
using coredll::SerializeRegistry;

void Put(RegistryKey& key, std::u16string name, DWORD type, std::vector<BYTE> data) {
  key.values.emplace(coredll::FoldName(name), RegistryValue{name, type, std::move(data)});
}

RegistryKey& Sub(RegistryKey& key, std::u16string_view name) {
  bool created = false;
  return key.CreateSubkey(name, created);
}

TEST(RegistryFileFormat, AwkwardNamesAndDataRoundTrip) {
  RegistryKey root;
  Put(root, u"", REG_SZ, {'r', 0, 0, 0});
  RegistryKey& odd = Sub(Sub(root, u"Sp ace [x] \"q\" 100%"), u"\u00e9\u4e2d\xd800=;");
  Put(odd, u"name \"with\" %quotes% \\ and \u00fc", REG_SZ, {'a', 0, 0, 0, 0x22, 0, 0x25, 0, 0x34, 0x12, 0, 0});
  Put(odd, u"odd length sz", REG_SZ, {'a', 0, 'b'});
  Put(odd, u"unterminated sz", REG_SZ, {'a', 0, 'b', 0});
  Put(odd, u"just a terminator", REG_SZ, {0, 0});
  Put(odd, u"empty sz", REG_SZ, {});
  Put(odd, u"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12});
  Put(odd, u"long dword", REG_DWORD, {1, 2, 3, 4, 5});
  Put(odd, u"empty binary", REG_BINARY, {});
  Put(odd, u"big type", 0xFFFFFFFFu, {0});
  Sub(odd, u"empty key");

  const std::string text = SerializeRegistry(root);
  for (const char c : text) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << "byte " << static_cast<int>(c) << " in\n" << text;
  }
  const auto parsed = ParseRegistry(text);
  ASSERT_NE(parsed, nullptr) << text;
  EXPECT_EQ(SerializeRegistry(*parsed), text);

  RegistryKey* back = coredll::FindKey(*parsed, {u"sp ace [x] \"q\" 100%", u"\u00e9\u4e2d\xd800=;"});
  ASSERT_NE(back, nullptr) << text;
  EXPECT_EQ(back->name, u"\u00e9\u4e2d\xd800=;");
  for (const auto& [folded, value] : odd.values) {
    const RegistryValue* read = back->FindValue(value.name);
    ASSERT_NE(read, nullptr) << folded.size() << "\n" << text;
    EXPECT_EQ(read->name, value.name);
    EXPECT_EQ(read->type, value.type);
    EXPECT_EQ(read->data, value.data);
  }
  EXPECT_NE(back->FindSubkey(u"EMPTY KEY"), nullptr);
  ASSERT_NE(parsed->FindValue(u""), nullptr);
  EXPECT_EQ(parsed->FindValue(u"")->data, (std::vector<BYTE>{'r', 0, 0, 0}));
}

TEST(RegistryFileFormat, ReadsBlankLinesCommentsAndCrLf) {
  const auto parsed = ParseRegistry(
      "KestrovaVPN Registry 1\r\n"
      "; written by hand\r\n"
      "\r\n"
      "[SOFTWARE\\Kestrova]\r\n"
      "\"Port\"=dword:000026D5\r\n"
      "[SOFTWARE]\n"
      "\"Path\"=sz:\"\\Windows\\x%0041\"\n");
  ASSERT_NE(parsed, nullptr);
  RegistryValue* port = coredll::FindKey(*parsed, {u"software", u"kestrova"})->FindValue(u"port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->data, (std::vector<BYTE>{0xD5, 0x26, 0, 0}));
  RegistryValue* path = parsed->FindSubkey(u"SOFTWARE")->FindValue(u"Path");
  ASSERT_NE(path, nullptr);
  const std::u16string expected = u"\\Windows\\xA";
  ASSERT_EQ(path->data.size(), (expected.size() + 1) * 2);
  EXPECT_EQ(path->data[2 * 10], 'A');
}

TEST(RegistryFileFormat, RefusesAnythingItCannotReadExactly) {
  const std::string header = "KestrovaVPN Registry 1\n";
  const std::string refused[] = {
      "",
      "\n" + header,                                         // the header comes first
      "KestrovaVPN Registry 3\n",                            // a newer format
      header + "\"Orphan\"=dword:00000001\n",                // a value outside any key
      header + "[a]\n\"x\"=dword:0000001\n",                 // seven digits
      header + "[a]\n\"x\"=dword:0000000g\n",
      header + "[a]\n\"x\"=sz:\"open\n",
      header + "[a]\n\"x\"=sz:\"a\"b\"\n",
      header + "[a]\n\"x\"=sz:\"%00\"\n",                     // a short escape
      header + "[a]\n\"x\"=hex(3):0\n",
      header + "[a]\n\"x\"=hex(3):01,\n",
      header + "[a]\n\"x\"=hex(3):01;02\n",
      header + "[a]\n\"x\"=hex():01\n",
      header + "[a]\n\"x\"=text:01\n",
      header + "[a]\n\"x\"dword:00000001\n",
      header + "[a]\n\"x\"=dword:00000001\n\"X\"=dword:00000002\n",  // the same name twice
      header + "[a]\n[A]\n",                                      // the same key twice
      header + "[a\\]\n",
      header + "[\\a]\n",
      header + "[a\\..\\b]\n",
      header + "[a/b]\n",
      header + "[a%005Cb]\n",                                     // an escaped separator
      header + "[" + std::string(256, 'k') + "]\n",
      header + "[a]\n\"x/y\"=dword:00000001\n",
      header + "[a]\n\"caf\xc3\xa9\"=dword:00000001\n",           // raw bytes outside ASCII
      header + "[a]\nnoise\n",
      header + "[a\n",
  };
  for (const std::string& text : refused) EXPECT_EQ(ParseRegistry(text), nullptr) << text;
  EXPECT_NE(ParseRegistry(header + "[" + std::string(255, 'k') + "]\n"), nullptr);
}

// A version-2 file is whole only as written: every shorter prefix, and every change of one bit,
// is refused (the end line, and the CRC-32 that sees any single-bit change).
TEST(RegistryFileFormat, RefusesEveryCutAndEveryFlippedBitOfVersion2) {
  RegistryKey root;
  RegistryKey& vpn = Sub(Sub(root, u"SOFTWARE"), u"VPN");
  Put(vpn, u"LogLevel", REG_DWORD, {0xff, 0, 0, 0});
  Put(vpn, u"LastLogin", REG_SZ, {'a', 0, 'd', 0, 0, 0});
  Put(vpn, u"Key", REG_BINARY, {1, 2, 0xff});
  const std::string text = SerializeRegistry(root);
  ASSERT_TRUE(text.starts_with("KestrovaVPN Registry 2\n")) << text;
  ASSERT_NE(ParseRegistry(text), nullptr) << text;
  for (std::size_t length = 0; length < text.size(); ++length) {
    std::string problem;
    EXPECT_EQ(ParseRegistry(text.substr(0, length), &problem), nullptr) << length << " bytes of\n" << text;
    EXPECT_FALSE(problem.empty()) << length;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      EXPECT_EQ(ParseRegistry(changed), nullptr) << "byte " << i << " bit " << bit;
    }
  }
  const std::string withoutEnd = text.substr(0, text.rfind("end crc32 "));
  EXPECT_EQ(ParseRegistry(withoutEnd + "; end crc32 00000000\n"), nullptr);
  EXPECT_EQ(ParseRegistry(text + "\n"), nullptr);  // the end line is the last
  EXPECT_EQ(ParseRegistry(text + text), nullptr);
}

// Keys nest at most 512 levels. The deepest file reads and writes back; one level more, or a file
// of 60,000 levels (which once overflowed the writer's stack), is refused, whole end line and all.
TEST(RegistryFileFormat, KeysNestAtMost512Levels) {
  const auto file = [](int levels) {
    std::string text = "KestrovaVPN Registry 2\n\n[k";
    for (int i = 1; i < levels; ++i) text += "\\k";
    text += "]\n\"v\"=dword:00000001\n";
    char end[32];
    std::snprintf(end, sizeof end, "end crc32 %08x\n", coredll::Crc32(text));
    return text + end;
  };
  const std::string deepest = file(512);
  const auto parsed = ParseRegistry(deepest);
  ASSERT_NE(parsed, nullptr);
  const std::string written = SerializeRegistry(*parsed);
  EXPECT_EQ(written.find("[k]\n"), 24u);  // the top key first, each key before its subkeys
  const auto again = ParseRegistry(written);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(SerializeRegistry(*again), written);
  for (const int levels : {513, 60000}) {
    std::string problem;
    EXPECT_EQ(ParseRegistry(file(levels), &problem), nullptr) << levels;
    EXPECT_EQ(problem, "line 3 is not understood") << levels;
  }
}

TEST(RegistryFileFormat, Crc32IsZlibs) {
  EXPECT_EQ(coredll::Crc32(""), 0u);
  EXPECT_EQ(coredll::Crc32("123456789"), 0xCBF43926u);  // the published check value of CRC-32
}

}  // namespace
