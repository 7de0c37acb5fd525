#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "testing/png_file.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::kSkimageData;
using testing_support::read_png;
using testing_support::run_pelmora;
using testing_support::TempDir;

std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Mean grey level of a mask over a rectangle of its pixels.
double mean_over(const testing_support::PngFile& mask, std::uint32_t x0, std::uint32_t y0,
                 std::uint32_t x1, std::uint32_t y1) {
  double sum = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) sum += mask.pixels[y * mask.width + x];
  }
  return sum / ((x1 - x0) * (y1 - y0));
}

double fraction_of_person(const testing_support::PngFile& mask) {
  const auto person = std::count_if(mask.pixels.begin(), mask.pixels.end(),
                                    [](std::uint8_t value) { return value > 127; });
  return static_cast<double>(person) / static_cast<double>(mask.pixels.size());
}

class MaskCommand : public ::testing::Test {
 protected:
  void add_photo(const std::string& photo, const std::string& name) {
    fs::copy_file(kSkimageData + photo, in / name);
  }
  TempDir dir;
  const fs::path in = dir.path() / "fotos";
  const std::string out = dir / "salida/masks";
  void SetUp() override { fs::create_directory(in); }
};

TEST_F(MaskCommand, WritesOneGreyMaskPerPngNameAtTheSourceSize) {
  add_photo("astronaut.png", "b.png");
  add_photo("camera.png", "A.PNG");
  add_photo("coffee.png", "coffee.png");
  add_photo("grass.png", "grass.png");
  testing_support::write_file(in / "notas.txt", "no es una imagen");
  testing_support::write_file(in / "roto.png", "no es una imagen");
  testing_support::write_file(in / "vacio.png", "");
  fs::create_directory(in / "carpeta.png");

  for (const std::string mode : {"accurate", "balanced"}) {
    const auto result = run_pelmora({"mask", in.string(), out, mode});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "máscaras: 7\n");
    EXPECT_EQ(result.err, "");
    // Nothing but the masks: no stray temporary files, nothing for undecodable names.
    EXPECT_EQ(folder_names(out),
              (std::vector<std::string>{"A.PNG", "b.png", "coffee.png", "grass.png"}));

    const auto astronaut = read_png(out + "/b.png");
    const auto camera = read_png(out + "/A.PNG");
    const auto coffee = read_png(out + "/coffee.png");
    const auto grass = read_png(out + "/grass.png");
    ASSERT_TRUE(astronaut && camera && coffee && grass);
    for (const auto* mask : {&*astronaut, &*camera, &*coffee, &*grass}) {
      EXPECT_EQ(mask->color_type, 0);
      EXPECT_EQ(mask->bit_depth, 8);
    }
    EXPECT_EQ(astronaut->width, 512u);
    EXPECT_EQ(astronaut->height, 512u);
    EXPECT_EQ(coffee->width, 600u);
    EXPECT_EQ(coffee->height, 400u);
    // The astronaut's face is person, the sky beside her is not; likewise the
    // photographer's coat and the sky above the camera.
    EXPECT_GT(mean_over(*astronaut, 190, 40, 260, 120), 240) << mode;
    EXPECT_LT(mean_over(*astronaut, 360, 0, 512, 80), 15) << mode;
    EXPECT_GT(mean_over(*camera, 40, 200, 160, 360), 240) << mode;
    EXPECT_LT(mean_over(*camera, 320, 0, 512, 120), 15) << mode;
    // About half of the astronaut photo is person; a meadow has none.
    EXPECT_NEAR(fraction_of_person(*astronaut), 0.545, 0.02) << mode;
    EXPECT_LT(fraction_of_person(*grass), 0.01) << mode;
  }
}

TEST_F(MaskCommand, HandlesNamesInOrderAndStopsAtAFatalWrite) {
  add_photo("camera.png", "B.png");
  add_photo("camera.png", "a.png");
  add_photo("camera.png", "b.png");
  // A folder where the mask of a.png should go makes that write fail.
  fs::create_directories(fs::path(out) / "a.png");
  const auto result = run_pelmora({"mask", in.string(), out, "balanced"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "PNG: Is a directory\n");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(read_png(out + "/B.png"));
  EXPECT_FALSE(fs::exists(out + "/b.png"));
  EXPECT_EQ(folder_names(out), (std::vector<std::string>{"B.png", "a.png"}));
  EXPECT_TRUE(fs::is_empty(out + "/a.png"));
}

TEST_F(MaskCommand, ReplacesAnExistingMask) {
  add_photo("camera.png", "a.png");
  fs::create_directories(out);
  testing_support::write_file(out + "/a.png", "old");
  const auto result = run_pelmora({"mask", in.string(), out, "balanced"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto mask = read_png(out + "/a.png");
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->width, 512u);
}

TEST_F(MaskCommand, AnEmptyFolderGivesAZeroSummaryAndCreatesTheOutput) {
  testing_support::write_file(in / "foto.jpg", "");
  const auto result = run_pelmora({"mask", in.string(), out});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "máscaras: 0\n");
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(MaskCommand, AnUnreadableInputFolderIsFatalAndTheOutputStays) {
  testing_support::write_file(in / "archivo.png", "");
  for (const std::string& input : {dir / "no-existe", (in / "archivo.png").string()}) {
    const auto result = run_pelmora({"mask", input, out});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "no puedo leer " + input + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs::is_directory(out));
  }
}

TEST_F(MaskCommand, RefusesToWriteIntoTheInputFolder) {
  add_photo("camera.png", "a.png");
  const std::string photo = testing_support::read_file(in / "a.png");
  fs::create_directory_symlink(in, dir / "enlace");
  const std::vector<std::string> spellings = {in.string(), in.string() + "/", in.string() + "/.",
                                              dir / "salida/../fotos", dir / "enlace"};
  for (const std::string& output : spellings) {
    const auto result = run_pelmora({"mask", in.string(), output});
    EXPECT_EQ(result.status, 1) << output;
    EXPECT_EQ(result.err, "no puedo escribir en la carpeta de entrada " + output + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(testing_support::read_file(in / "a.png"), photo) << output;
    EXPECT_EQ(folder_names(in.string()), std::vector<std::string>{"a.png"});
  }
}

TEST_F(MaskCommand, AnOutputFolderInsideTheInputIsCountedAndPassedOver) {
  add_photo("camera.png", "a.png");
  const std::string inner = (in / "out.png").string();
  const auto result = run_pelmora({"mask", in.string(), inner, "balanced"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "máscaras: 2\n");
  EXPECT_EQ(folder_names(inner), std::vector<std::string>{"a.png"});
}

TEST_F(MaskCommand, AnOutputThatIsAFileFailsOnlyWhenAMaskIsWritten) {
  testing_support::write_file(dir / "archivo", "keep");
  testing_support::write_file(in / "roto.png", "x");
  auto result = run_pelmora({"mask", in.string(), dir / "archivo"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "máscaras: 1\n");

  add_photo("camera.png", "a.png");
  result = run_pelmora({"mask", in.string(), dir / "archivo"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "PNG: Not a directory\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(testing_support::read_file(dir / "archivo"), "keep");
}

TEST_F(MaskCommand, MasksHaveTheSourceSizeWhateverItsShape) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
      {1, 1}, {7, 3}, {3, 700}, {1500, 17}};
  for (const auto& [w, h] : sizes) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    std::iota(rgb.begin(), rgb.end(), 0);
    testing_support::write_png(in / (std::to_string(w) + "x" + std::to_string(h) + ".png"), w, h, 2,
                               rgb);
  }
  const auto result = run_pelmora({"mask", in.string(), out});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "máscaras: 4\n");
  for (const auto& [w, h] : sizes) {
    const auto mask = read_png(out + "/" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    ASSERT_TRUE(mask) << w << "x" << h;
    EXPECT_EQ(mask->width, w);
    EXPECT_EQ(mask->height, h);
  }
}

}  // namespace
