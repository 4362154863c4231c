// kvlutil on a display: run under xvfb-run, its dialog is captured into a PNG (kept beside the
// test's output) and checked against the dialog's template: the client area's size in dialog
// units, something drawn inside every visible control and nothing inside a hidden one.
#include <png.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/devroot.h"
#include "coredll/registry.h"
#include "kvlutil/resource.h"

namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB
  std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
};

bool ReadPng(const std::string& path, Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return false;
  png.format = PNG_FORMAT_RGB;
  std::vector<png_byte> bytes(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, bytes.data(), 0, nullptr) == 0) return false;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  for (std::size_t at = 0; at + 2 < bytes.size(); at += 3) {
    image.pixels.push_back((std::uint32_t{bytes[at]} << 16) | (std::uint32_t{bytes[at + 1]} << 8) | bytes[at + 2]);
  }
  return true;
}

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start && std::filesystem::exists(std::filesystem::path(dirs.substr(start, end - start)) / program)) return true;
    start = end + 1;
  }
  return false;
}

int MulDiv(int value, int numerator, int denominator) { return (value * numerator + denominator / 2) / denominator; }

TEST(KvlutilDisplayTest, DialogIsDrawnAtItsTemplateSizeWithEveryVisibleControl) {
  if (!OnPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed (package xvfb): kvlutil is not shown on a display";

  const std::filesystem::path out = KV_DISPLAY_OUTPUT;
  const std::filesystem::path png = out / "kvlutil_dialog.png";
  const std::filesystem::path device = out / "kvlutil_device";
  std::filesystem::remove_all(device);
  std::filesystem::remove(png);
  std::filesystem::create_directories(device);

  const std::string command = "KV_DEVICE_ROOT='" + device.string() + "' KV_DIALOG_CAPTURE='" + png.string() +
                              "' LSAN_OPTIONS=suppressions='" KV_LSAN_SUPPRESSIONS "' timeout 120 xvfb-run -a '" KV_KVLUTIL "' >'" +
                              (out / "kvlutil_display.log").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "kvlutil under xvfb-run failed; see " << (out / "kvlutil_display.log");
  std::printf("dialog captured in %s\n", png.c_str());

  // The client size and the base units the dialog was laid out with.
  std::ifstream facts(png.string() + ".txt");
  std::map<std::string, std::pair<int, int>> read;
  std::string name;
  int a = 0, b = 0;
  while (facts >> name >> a >> b) read[name] = {a, b};
  ASSERT_TRUE(read.count("client") && read.count("base"));
  const auto [baseX, baseY] = read["base"];
  EXPECT_GE(baseX, 4);  // an 8-point font at 96 dots per inch
  EXPECT_LE(baseX, 10);
  EXPECT_GE(baseY, 10);
  EXPECT_LE(baseY, 20);

  Image image;
  ASSERT_TRUE(ReadPng(png.string(), image));
  const mfc::DialogTemplate& dialog = LogUtilDialogTemplate();
  EXPECT_EQ(std::make_pair(image.width, image.height), read["client"]);
  // Back to dialog units: the template's 161 x 159, to the rounding of one unit.
  EXPECT_NEAR(image.width * 4.0 / baseX, dialog.cx, 1.0);
  EXPECT_NEAR(image.height * 8.0 / baseY, dialog.cy, 1.0);

  std::map<std::uint32_t, int> counts;
  for (auto pixel : image.pixels) ++counts[pixel];
  std::uint32_t background = 0;
  int most = 0;
  for (const auto& [pixel, count] : counts) {
    if (count > most) {
      most = count;
      background = pixel;
    }
  }
  for (const auto& control : dialog.controls) {
    const int left = MulDiv(control.x, baseX, 4), top = MulDiv(control.y, baseY, 8);
    const int right = std::min(image.width, MulDiv(control.x + control.cx, baseX, 4));
    const int bottom = std::min(image.height, MulDiv(control.y + control.cy, baseY, 8));
    int drawn = 0;
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) drawn += image.At(x, y) != background ? 1 : 0;
    }
    const bool hidden = (control.style & mfc::style::kHidden) != 0;
    // The hidden module list reaches into the level list's place when dropped down; only hidden
    // controls with a place of their own are checked for being blank.
    const bool overlapped = control.id == IDC_COMBO_MODULE;
    if (!hidden) {
      EXPECT_GT(drawn, 0) << "nothing drawn for control " << control.id;
    } else if (!overlapped) {
      EXPECT_EQ(drawn, 0) << "hidden control " << control.id << " is drawn";
    }
  }
  // Leaving by Escape wrote nothing.
  coredll::SetDeviceRoot(device.string());
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN\\kvfl", 0, KEY_READ, &key), ERROR_SUCCESS);
}

}  // namespace
