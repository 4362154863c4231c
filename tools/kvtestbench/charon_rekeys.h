// The rekeys of child SAs in a charon log, as the main job's bench counts them.
#pragma once

#include <cstddef>
#include <set>
#include <sstream>
#include <string>

namespace kvtestbench {

// The thread number of a charon log line ("03:07:22.089 09[ENC] ..."), empty when there is none.
inline std::string ThreadOfLine(const std::string& line) {
  const auto space = line.find(' ');
  const auto bracket = line.find('[', space == std::string::npos ? 0 : space);
  if (space == std::string::npos || bracket == std::string::npos) return {};
  return line.substr(space + 1, bracket - space - 1);
}

// The child SAs a charon log shows rekeyed by the charon itself: a rekey job for a child SA, then
// a quick-mode response parsed and a child SA established on the same thread. A quick mode the
// peer starts (its request parsed) sets up a child SA that is no rekey of the gateway's.
inline std::size_t CountRekeys(const std::string& log) {
  std::size_t rekeys = 0;
  std::size_t pending = 0;     // rekey jobs not yet answered
  std::set<std::string> answered;  // threads that parsed a quick-mode response
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("creating rekey job for CHILD_SA") != std::string::npos) {
      ++pending;
    } else if (line.find("parsed QUICK_MODE response") != std::string::npos) {
      answered.insert(ThreadOfLine(line));
    } else if (line.find("established with SPIs") != std::string::npos) {
      if (answered.erase(ThreadOfLine(line)) > 0 && pending > 0) {
        ++rekeys;
        --pending;
      }
    }
  }
  return rekeys;
}

}  // namespace kvtestbench
