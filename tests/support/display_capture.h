// Runs a dialog program on a virtual display (xvfb-run) with the display back end's capture on,
// and reads back the PNG of its dialog, the client size and the dialog base units.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mfc/dialogtemplate.h"

namespace kvtest {

struct CapturedDialog {
  int width = 0, height = 0;
  int baseX = 0, baseY = 0;
  unsigned templateId = 0;  // the dialog captured, and how many modal dialogs were open with it
  int depth = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
  std::string error;                  // empty when the capture is there
  std::string png;                    // where it is kept

  std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
  // The colour seen most: the dialog's background.
  std::uint32_t Background() const {
    std::map<std::uint32_t, int> counts;
    for (auto pixel : pixels) ++counts[pixel];
    return std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; })->first;
  }
  // Pixels in a rectangle given in dialog units that differ from `colour` (or, with `equal`, match it).
  int Count(int x, int y, int cx, int cy, std::uint32_t colour, bool equal = false) const {
    const auto px = [](int units, int base) { return (units * base + 2) / 4; };
    const auto py = [](int units, int base) { return (units * base + 4) / 8; };
    const int left = px(x, baseX), top = py(y, baseY);
    const int right = std::min(width, px(x + cx, baseX)), bottom = std::min(height, py(y + cy, baseY));
    int found = 0;
    for (int row = top; row < bottom; ++row) {
      for (int column = left; column < right; ++column) found += (At(column, row) == colour) == equal ? 1 : 0;
    }
    return found;
  }
};

// Checks the capture against the dialog's template: something drawn in the place of every visible
// control, nothing in a hidden control's place unless `sharesItsPlace(id)` (a visible control drawn
// over the same place).
template <class SharesItsPlace>
void ExpectControlsAsLaidOut(const CapturedDialog& dialog, const mfc::DialogTemplate& layout,
                             SharesItsPlace sharesItsPlace) {
  const std::uint32_t background = dialog.Background();
  for (const auto& control : layout.controls) {
    const int drawn = dialog.Count(control.x, control.y, control.cx, control.cy, background);
    if ((control.style & mfc::style::kHidden) == 0) {
      EXPECT_GT(drawn, 0) << "nothing drawn for control " << control.id;
    } else if (!sharesItsPlace(control.id)) {
      EXPECT_EQ(drawn, 0) << "hidden control " << control.id << " is drawn";
    }
  }
}

inline bool XvfbRunInstalled() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string dirs = path;
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start && std::filesystem::exists(std::filesystem::path(dirs.substr(start, end - start)) / "xvfb-run")) return true;
    start = end + 1;
  }
  return false;
}

// `environment` holds extra NAME='value' words for the program. Its output goes to "<name>.log".
inline CapturedDialog CaptureDialog(const std::string& program, const std::filesystem::path& folder, const std::string& name,
                                    const std::string& environment, const std::string& lsanSuppressions) {
  CapturedDialog captured;
  const std::filesystem::path png = folder / (name + ".png");
  const std::filesystem::path log = folder / (name + ".log");
  std::filesystem::remove(png);
  std::filesystem::remove(png.string() + ".txt");
  captured.png = png.string();
  const std::string command = environment + " KV_DIALOG_CAPTURE='" + png.string() + "' LSAN_OPTIONS=suppressions='" + lsanSuppressions +
                              "' timeout 120 xvfb-run -a '" + program + "' >'" + log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    captured.error = "the program failed under xvfb-run; see " + log.string();
    return captured;
  }
  std::ifstream facts(png.string() + ".txt");
  std::string word;
  int a = 0, b = 0;
  while (facts >> word >> a >> b) {
    if (word == "base") captured.baseX = a, captured.baseY = b;
    if (word == "template") captured.templateId = static_cast<unsigned>(a), captured.depth = b;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, png.string().c_str()) == 0) {
    captured.error = "no PNG at " + png.string();
    return captured;
  }
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> bytes(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr) == 0) {
    captured.error = "unreadable PNG at " + png.string();
    return captured;
  }
  captured.width = static_cast<int>(image.width);
  captured.height = static_cast<int>(image.height);
  for (std::size_t at = 0; at + 2 < bytes.size(); at += 3) {
    captured.pixels.push_back((std::uint32_t{bytes[at]} << 16) | (std::uint32_t{bytes[at + 1]} << 8) | bytes[at + 2]);
  }
  return captured;
}

}  // namespace kvtest
