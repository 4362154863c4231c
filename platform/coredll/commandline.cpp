// The program's command line, made from main's arguments, and the overwriting of words in them.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "coredll/coredll.h"
#include "coredll/fileapi.h"

namespace {

std::mutex g_mutex;
std::vector<char*> g_arguments;  // main's strings after the program name
std::u16string g_line;           // GetCommandLineW's buffer

bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// Overwrites every blank-separated word of `text` that equals `word`; returns how many.
int OverwriteWords(char* text, std::size_t length, const std::string& word, char fill) {
  int count = 0;
  std::size_t i = 0;
  while (i < length) {
    while (i < length && IsBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < length && !IsBlank(text[i])) ++i;
    if (i - start == word.size() && std::char_traits<char>::compare(text + start, word.data(), word.size()) == 0) {
      volatile char* at = text + start;
      for (std::size_t k = 0; k < word.size(); ++k) at[k] = fill;
      ++count;
    }
  }
  return count;
}

}  // namespace

LPWSTR GetCommandLineW() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_line.data();
}

namespace coredll {

void SetProgramArguments(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_arguments.clear();
  g_line.clear();
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    g_arguments.push_back(argv[i]);
    if (i > 1) g_line += u' ';
    g_line += FromHostText(argv[i]);
  }
}

int OverwriteProgramArgument(const std::u16string& word) {
  if (word.empty()) return 0;
  const std::string hostWord = ToHostText(word);
  std::lock_guard<std::mutex> lock(g_mutex);
  int count = 0;
  for (char* argument : g_arguments) count += OverwriteWords(argument, std::strlen(argument), hostWord, 'x');
  return count;
}

}  // namespace coredll
