#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <ostream>
#include <sstream>

#include "testing/mask_measures.h"
#include "testing/photos.h"
#include "testing/png_file.h"
#include "testing/process.h"
#include "testing/sanitizers.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::folder_names;
using testing_support::kSanitized;
using testing_support::kSkimageData;
using testing_support::person_share;
using testing_support::read_file;
using testing_support::read_png;
using testing_support::region_mean;
using testing_support::run_pelmora;
using testing_support::TempDir;

// How many CPUs the test may run on.
int allowed_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) ADD_FAILURE() << "sched_getaffinity failed";
  return CPU_COUNT(&cpus);
}

class MaskCommand : public ::testing::Test {
 protected:
  void add_photo(const std::string& photo, const std::string& name) {
    fs::copy_file(testing_support::sample_photo(photo), in / name);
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
    EXPECT_GT(region_mean(*astronaut, 40, 119, 190, 259), 240) << mode;
    EXPECT_LT(region_mean(*astronaut, 0, 79, 360, 511), 15) << mode;
    EXPECT_GT(region_mean(*camera, 200, 359, 40, 159), 240) << mode;
    EXPECT_LT(region_mean(*camera, 0, 119, 320, 511), 15) << mode;
    // About half of the astronaut photo is person; a meadow has none.
    EXPECT_NEAR(person_share(*astronaut), 0.545, 0.02) << mode;
    EXPECT_LT(person_share(*grass), 0.01) << mode;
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
  EXPECT_EQ(result.err, "PNG: a.png: Is a directory\n");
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

// A fatal message names the photo as it is in <in>, in one line of UTF-8 whatever bytes
// the name holds.
TEST_F(MaskCommand, AFatalMessageNamesItsPhotoInOneLine) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"0042.png", "0042.png"},
      {"caf\xC3\xA9 y m\xC3\xA1s.png", "caf\xC3\xA9 y m\xC3\xA1s.png"},
      {"caf\xE9\n.png", "caf\\xE9\\x0A.png"},
      {"\x1B[31mrojo.png", "\\x1B[31mrojo.png"},
  };
  for (const Case& c : cases) {
    fs::remove_all(in);
    fs::remove_all(out);
    fs::create_directories(in);
    add_photo("camera.png", c.name);
    fs::create_directories(fs::path(out) / c.name);
    const auto result = run_pelmora({"mask", in.string(), out, "balanced"});
    EXPECT_EQ(result.status, 1) << c.shown;
    EXPECT_EQ(result.err, "PNG: " + c.shown + ": Is a directory\n");
    EXPECT_EQ(result.out, "");
  }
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
  EXPECT_EQ(result.err, "PNG: " + (dir / "archivo") + ": Not a directory\n");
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

// A mask of 4 MP and more is encoded in bands on the CPUs no image occupies: the same
// bytes with all of them, with one CPU, and where no helper thread can be made.
TEST_F(MaskCommand, ALargeMaskIsTheSameWhateverTheCpusAndThreads) {
  const auto photo = testing_support::read_png_rgb8(testing_support::sample_photo("astronaut.png"));
  ASSERT_TRUE(photo);
  constexpr std::uint32_t kScale = 4;  // 512 x 512 to 2048 x 2048, the least banded size
  const std::uint32_t side = photo->width * kScale;
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(side) * side * 3);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y / kScale) * photo->width + x / kScale) * 3;
      rgb.insert(rgb.end(), photo->pixels.begin() + at, photo->pixels.begin() + at + 3);
    }
  }
  testing_support::write_png(in / "grande.png", side, side, 2, rgb);

  const auto all_cpus = run_pelmora({"mask", in.string(), dir / "all", "balanced"});
  const auto one_cpu = testing_support::run(
      "/usr/bin/taskset",
      {"-c", "0", PELMORA_BINARY, "mask", in.string(), dir / "one", "balanced"});
  fs::create_directory(dir / "threadless");
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "threadless", fs::perms::all);
  const auto threadless = testing_support::run(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit", "--nproc=1",
       testing_support::binary_for_others(), "mask", in.string(), dir / "threadless", "balanced"},
      {.working_directory = std::nullopt, .environment = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
  for (const auto* result : {&all_cpus, &one_cpu, &threadless}) {
    EXPECT_EQ(result->status, 0) << result->err;
    EXPECT_EQ(result->out, "máscaras: 1\n");
    EXPECT_EQ(result->err, "");
  }
  const std::string mask = read_file(dir / "all/grande.png");
  const auto png = read_png(dir / "all/grande.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, side);
  EXPECT_EQ(png->height, side);
  EXPECT_EQ(read_file(dir / "one/grande.png"), mask);
  EXPECT_EQ(read_file(dir / "threadless/grande.png"), mask);
}

TEST_F(MaskCommand, OnlyTheWordBalancedSelectsTheBalancedLevel) {
  add_photo("astronaut.png", "a.png");
  const auto mask_with = [&](const std::vector<std::string>& mode) {
    std::vector<std::string> arguments = {"mask", in.string(), out};
    arguments.insert(arguments.end(), mode.begin(), mode.end());
    const auto result = run_pelmora(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    return read_file(out + "/a.png");
  };
  const std::string accurate = mask_with({});
  ASSERT_FALSE(accurate.empty());
  EXPECT_NE(mask_with({"balanced"}), accurate);
  for (const std::string mode :
       {"accurate", "Balanced", "BALANCED", "balanced ", " balanced", ""}) {
    EXPECT_EQ(mask_with({mode}), accurate) << '"' << mode << '"';
  }
}

TEST_F(MaskCommand, AnEmptyOutputOperandIsTheCurrentFolder) {
  add_photo("camera.png", "a.png");
  const std::string photo = read_file(in / "a.png");
  for (const std::string& input : {std::string("."), in.string()}) {
    const auto result =
        run_pelmora({"mask", input, ""}, {.working_directory = in.string(), .environment = {}});
    EXPECT_EQ(result.status, 1) << input;
    EXPECT_EQ(result.err, "no puedo escribir en la carpeta de entrada \n");
    EXPECT_EQ(read_file(in / "a.png"), photo);
    EXPECT_EQ(folder_names(in.string()), std::vector<std::string>{"a.png"});
  }
  fs::create_directories(out);
  const auto result = run_pelmora({"mask", in.string(), "", "balanced"},
                                  {.working_directory = out, .environment = {}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_png(out + "/a.png"));
}

// Runs the binary in a shell that first applies `limits` (ulimit, trap, ...).
testing_support::RunResult run_limited(const std::string& limits,
                                       const std::vector<std::string>& arguments) {
  std::vector<std::string> shell = {"-c", limits + "; exec \"$@\"", "sh", PELMORA_BINARY};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return testing_support::run("/bin/sh", shell);
}

TEST_F(MaskCommand, AWriteThatFailsPartWayLeavesNothingBehind) {
  add_photo("astronaut.png", "a.png");
  add_photo("camera.png", "b.png");
  fs::create_directories(out);
  testing_support::write_file(out + "/a.png", "old");
  // Files may grow to 1 KiB, far less than a mask, and the write fails instead of killing.
  const auto result =
      run_limited("trap '' XFSZ; ulimit -f 2", {"mask", in.string(), out, "balanced"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "PNG: a.png: File too large\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(read_file(out + "/a.png"), "old");
  EXPECT_EQ(folder_names(out), std::vector<std::string>{"a.png"});
}

// A batch of photos of many sizes and contents, cut from the sample photos.
class MaskBatch : public MaskCommand {
 protected:
  static constexpr int kPhotos = 48;
  void SetUp() override {
    MaskCommand::SetUp();
    const std::vector<std::string> sources = {"astronaut.png", "camera.png",          "chelsea.png",
                                              "coffee.png",    "motorcycle_left.png", "grass.png"};
    std::vector<testing_support::PngFile> photos;
    for (const std::string& source : sources) {
      auto photo = testing_support::read_png_rgba8(kSkimageData + source);
      ASSERT_TRUE(photo) << source;
      photos.push_back(std::move(*photo));
    }
    for (int i = 0; i < kPhotos; ++i) {
      const testing_support::PngFile* photo = &photos[i % photos.size()];
      // Crops of 40 to 100% of each side, at different places, every second one halved.
      const std::uint32_t step = 1 + (i % 2);
      const std::uint32_t w = photo->width * (4 + i % 7) / 10 / step;
      const std::uint32_t h = photo->height * (4 + (i / 2) % 7) / 10 / step;
      const std::uint32_t x0 = (photo->width - w * step) * (i % 3) / 2;
      const std::uint32_t y0 = (photo->height - h * step) * (i % 5) / 4;
      std::vector<std::uint8_t> rgb;
      rgb.reserve(static_cast<std::size_t>(w) * h * 3);
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::size_t at =
              (static_cast<std::size_t>(y0 + y * step) * photo->width + x0 + x * step) * 4;
          rgb.insert(rgb.end(), photo->pixels.begin() + at, photo->pixels.begin() + at + 3);
        }
      }
      char name[32];
      std::snprintf(name, sizeof name, "foto-%02d.png", i);
      names.emplace_back(name);
      testing_support::write_png(in / name, w, h, 2, rgb);
    }
    // Entries that are passed over and still counted.
    testing_support::write_file(in / "foto-10a.png", "no es una imagen");
    testing_support::write_file(in / "foto-30a.png", "");
    fs::create_directory(in / "foto-40a.png");
  }

  std::map<std::string, std::string> masks_in(const std::string& folder) {
    std::map<std::string, std::string> masks;
    if (!fs::exists(folder)) return masks;
    for (const std::string& name : folder_names(folder))
      masks[name] = read_file(folder + "/" + name);
    return masks;
  }

  std::vector<std::string> names;  // the photos, in the order of the batch
};

TEST_F(MaskBatch, AllCoresGiveTheMasksOfAOneCpuRun) {
  for (const std::string level : {"balanced", "accurate"}) {
    const std::string one_cpu = dir / ("one-" + level);
    const auto single = testing_support::run(
        "/usr/bin/taskset", {"-c", "0", PELMORA_BINARY, "mask", in.string(), one_cpu, level});
    ASSERT_EQ(single.status, 0) << single.err;
    const std::string all_cpus = dir / ("all-" + level);
    const auto parallel = run_pelmora({"mask", in.string(), all_cpus, level});
    ASSERT_EQ(parallel.status, 0) << parallel.err;
    // Few descriptors: finished masks wait for their names in fewer files.
    const std::string few_files = dir / ("few-" + level);
    const auto narrow = testing_support::run(
        "/usr/bin/prlimit", {"--nofile=40", PELMORA_BINARY, "mask", in.string(), few_files, level});
    for (const auto* result : {&single, &parallel, &narrow}) {
      EXPECT_EQ(result->status, 0) << result->err;
      EXPECT_EQ(result->out, "máscaras: 51\n");
      EXPECT_EQ(result->err, "");
    }
    EXPECT_EQ(folder_names(all_cpus), names);
    EXPECT_TRUE(masks_in(all_cpus) == masks_in(one_cpu)) << level;
    EXPECT_TRUE(masks_in(few_files) == masks_in(one_cpu)) << level;
  }
}

TEST_F(MaskBatch, AFatalWriteEndsTheBatchAtItsNameEveryTime) {
  const auto reference = masks_in([&] {
    const std::string folder = dir / "reference";
    EXPECT_EQ(run_pelmora({"mask", in.string(), folder, "balanced"}).status, 0);
    return folder;
  }());
  for (const std::size_t planted : {std::size_t{0}, std::size_t{kPhotos / 2}}) {
    for (int run = 0; run < 6; ++run) {
      // Every third run on one CPU: there a worker computes ahead while the naming thread
      // syncs. Every second one where files cannot be made unnamed: the work done ahead is
      // under temporary names then, which must go too.
      const bool one_cpu = run % 3 == 2;
      const bool named_temporaries = run % 2 == 1;
      SCOPED_TRACE(testing::Message()
                   << "planted at " << planted << ", run " << run << (one_cpu ? ", one CPU" : "")
                   << (named_temporaries ? ", named temporaries" : ""));
      fs::remove_all(out);
      // A folder that is not empty cannot be renamed over.
      fs::create_directories(fs::path(out) / names[planted]);
      testing_support::write_file(out + "/" + names[planted] + "/keep", "keep");
      const std::vector<std::string> mask = {"mask", in.string(), out, "balanced"};
      std::vector<std::string> pinned = {"-c", "0", PELMORA_BINARY};
      pinned.insert(pinned.end(), mask.begin(), mask.end());
      testing_support::RunOptions options;
      if (named_temporaries) {
        options.environment = {{"LD_PRELOAD", PELMORA_SYSCALL_SHIM},
                               {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                               {"PELMORA_SHIM_NO_TMPFILE", std::to_string(EOPNOTSUPP)}};
      }
      const auto result = one_cpu ? testing_support::run("/usr/bin/taskset", pinned, options)
                                  : run_pelmora(mask, options);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "PNG: " + names[planted] + ": Is a directory\n");
      EXPECT_EQ(result.out, "");
      // Exactly the masks before it, whole and as a full run makes them; nothing else.
      std::vector<std::string> expected(names.begin(), names.begin() + planted + 1);
      EXPECT_EQ(folder_names(out), expected);
      for (std::size_t i = 0; i < planted; ++i) {
        EXPECT_EQ(read_file(out + "/" + names[i]), reference.at(names[i])) << names[i];
      }
      EXPECT_EQ(folder_names(out + "/" + names[planted]), std::vector<std::string>{"keep"});
    }
  }
}

// What a run leaves behind: its status, what it printed and the masks it made.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::map<std::string, std::string> masks;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const Outcome& outcome) {
  return stream << "status " << outcome.status << ", \"" << outcome.out << outcome.err << "\", "
                << outcome.masks.size() << " masks";
}

// A batch run in a shell (bash) that first applies `setup`, then runs the binary with the
// mask command's operands, pinned to one CPU when asked.
class LimitedBatch : public MaskBatch {
 protected:
  Outcome run_masks(const std::string& setup, const std::string& folder, bool one_cpu,
                    const std::string& level = "balanced",
                    const std::vector<std::string>& wrapper = {}) {
    // Only the standard streams are passed on, whatever the test's process holds.
    const std::string inherited =
        "for fd in /proc/$$/fd/*; do fd=${fd##*/}; [ \"$fd\" -gt 2 ] && "
        "eval \"exec $fd>&-\"; done\n";
    // LeakSanitizer, where it is built in, cannot work under strace.
    const std::string no_leak_check = "export ASAN_OPTIONS=detect_leaks=0\n";
    std::vector<std::string> shell = {"-c", inherited + no_leak_check + setup + "\nexec \"$@\"",
                                      "bash"};
    shell.insert(shell.end(), wrapper.begin(), wrapper.end());
    if (one_cpu) shell.insert(shell.end(), {"/usr/bin/taskset", "-c", "0"});
    shell.insert(shell.end(), {testing_support::binary_for_others(), "mask", input, folder, level});
    const auto result = testing_support::run("/bin/bash", shell);
    return {result.status, result.out, result.err, masks_in(folder)};
  }

  Outcome reference(const std::string& level = "balanced") {
    const std::string folder = dir / ("reference-" + level);
    Outcome outcome = run_masks("", folder, false, level);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.masks.size(), names.size());
    return outcome;
  }

  // The masks of `outcome` are those of `complete` for the first names of the batch, in
  // order, and no others.
  void expect_first_masks(const Outcome& outcome, const Outcome& complete) {
    std::size_t made = 0;
    while (made < names.size() && outcome.masks.contains(names[made])) ++made;
    EXPECT_EQ(outcome.masks.size(), made) << "a mask after a missing one";
    for (std::size_t i = 0; i < made; ++i) {
      EXPECT_EQ(outcome.masks.at(names[i]), complete.masks.at(names[i])) << names[i];
    }
  }

  // The name of the first photo of the batch that `outcome` has no mask of.
  std::string first_without_mask(const Outcome& outcome) const {
    std::size_t made = 0;
    while (made < names.size() && outcome.masks.contains(names[made])) ++made;
    return made < names.size() ? names[made] : "(every photo has its mask)";
  }

  // The folder the masks of a run go to, emptied of an earlier run's.
  std::string empty_masks_folder() {
    const std::string folder = dir / "masks";
    fs::remove_all(folder);
    return folder;
  }

  static bool has_strace() { return fs::exists("/usr/bin/strace"); }

  // A wrapper that makes the system calls `calls` fail as `inject` says (strace's
  // "inject=" without the calls), on the CPUs `cpus`.
  static std::vector<std::string> failing(const std::string& calls, const std::string& inject,
                                          const std::string& cpus) {
    return {"/usr/bin/strace",
            "-f",
            "-qq",
            "-o",
            "/dev/null",
            "-e",
            "trace=" + calls,
            "-e",
            "inject=" + calls + ":" + inject,
            "/usr/bin/taskset",
            "-c",
            cpus};
  }

  // On three CPUs, the thread made by the clones `when` (strace's "when=") cannot be
  // made, one at a time: the batch is the same as a complete one.
  void expect_complete_when_clones_fail(std::initializer_list<std::string> whens) {
    const Outcome complete = reference();
    for (const std::string& when : whens) {
      SCOPED_TRACE("clone " + when);
      const std::string folder = empty_masks_folder();
      EXPECT_EQ(run_masks("", folder, false, "balanced",
                          failing("clone,clone3", "error=EAGAIN:when=" + when, "0-2")),
                complete);
    }
  }

  std::string input = in.string();  // the folder the batch masks
};

// A cgroup of the test's own in the pids hierarchy of cgroup v1, or in v2's where its root
// hands the pids controller down, removed again at the end; only as root.
class PidsGroup {
 public:
  static std::unique_ptr<PidsGroup> make() {
    if (getuid() != 0) return nullptr;
    std::istringstream mounts(read_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
      const auto separator = std::find(field.begin(), field.end(), "-");
      if (field.size() < 5 || field[3] != "/" || field.end() - separator < 4) continue;
      const std::string& type = separator[1];
      const std::string& options = separator[3];
      const std::string point = field[4];
      const bool v1 = type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos;
      const bool v2 =
          type == "cgroup2" && fs::exists(point + "/cgroup.subtree_control") &&
          read_file(point + "/cgroup.subtree_control").find("pids") != std::string::npos;
      if (!v1 && !v2) continue;
      const std::string folder = point + "/pelmora-test-" + std::to_string(getpid());
      std::error_code error;
      if (!fs::create_directory(folder, error)) continue;
      return std::unique_ptr<PidsGroup>(new PidsGroup(folder));
    }
    return nullptr;
  }
  ~PidsGroup() { rmdir(folder_.c_str()); }
  PidsGroup(const PidsGroup&) = delete;
  PidsGroup& operator=(const PidsGroup&) = delete;

  bool limit_to(int tasks) {
    std::ofstream limit(folder_ + "/pids.max");
    limit << tasks << std::endl;
    return static_cast<bool>(limit);
  }
  // Where a process writes its own number to move into the group.
  std::string procs() const { return folder_ + "/cgroup.procs"; }

 private:
  explicit PidsGroup(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

// Keeps every descriptor but `free` of `limit` open, as a process that holds many would.
std::string holding_all_but(int free, int limit) {
  return "ulimit -n " + std::to_string(limit) +
         "\nfor f in 3 4 5 6 7 8 9; do eval \"exec $f</dev/null\"; done"
         "\nheld=(); while exec {f}</dev/null; do held+=($f); done 2>/dev/null"
         "\nfor ((i = 0; i < " +
         std::to_string(free) + "; i++)); do eval \"exec ${held[-1]}<&-\"; unset 'held[-1]'; done";
}

TEST_F(LimitedBatch, FewDescriptorsGiveTheMasksOfOneImageAfterAnother) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors, address space or threads";
  const Outcome complete = reference();
  // From a limit that leaves nothing once the standard streams and the output folder are
  // open, through the fewest for one image at a time (its source, then its mask), to
  // beyond the window of every worker; then a large limit of which few are free. One CPU
  // and all of them end alike, and as soon as one image at a time fits, every mask is made.
  struct Case {
    std::string setup;
    bool fits;    // room for one image at a time
    bool on_one;  // compared with a run on one CPU too
  };
  std::vector<Case> cases;
  for (const int limit : {4, 5, 8, 30, 130}) {
    cases.push_back({"ulimit -n " + std::to_string(limit), limit > 4, limit <= 5});
  }
  for (const int free : {2, 10}) cases.push_back({holding_all_but(free, 1024), true, free == 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    const std::string folder = empty_masks_folder();
    const Outcome outcome = run_masks(c.setup, folder, false);
    if (c.fits) {
      EXPECT_EQ(outcome, complete);
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_NE(outcome.err, "");
      EXPECT_TRUE(outcome.masks.empty());
    }
    if (c.on_one) {
      fs::remove_all(folder);
      EXPECT_EQ(run_masks(c.setup, folder, true), outcome) << "one CPU";
    }
  }
}

TEST_F(LimitedBatch, TheWindowKeepsWithinTheDescriptorsLeft) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors, address space or threads";
  if (!has_strace()) GTEST_SKIP() << "needs strace (scripts/setup installs it)";
  if (allowed_cpus() < 4) GTEST_SKIP() << "needs 4 CPUs";
  const Outcome complete = reference();
  // Four workers run up to 32 images ahead. Where descriptors bound the window (the
  // standard streams, the output folder, a few spare, one for each worker and one for
  // each image), down to one image at a time, and just where they no longer do, no open
  // of a photo or a mask fails for want of a descriptor: the window never needs the
  // second chance that a shortage gets. (The C library's look at the number of CPUs, at
  // a thread's first allocations, has a way without its file.)
  for (const int limit : {8, 12, 30, 42, 43}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    const std::string folder = empty_masks_folder();
    const std::string log = dir / "opens.log";
    const Outcome outcome =
        run_masks("ulimit -n " + std::to_string(limit), folder, false, "balanced",
                  {"/usr/bin/strace", "-f", "-qq", "-e", "trace=open,openat", "-e", "status=failed",
                   "-o", log, "/usr/bin/taskset", "-c", "0-3"});
    EXPECT_EQ(outcome, complete);
    std::istringstream failed(read_file(log));
    for (std::string line; std::getline(failed, line);) {
      if (line.find("/sys/devices/system/cpu/") != std::string::npos ||
          line.find("\"/proc/stat\"") != std::string::npos) {
        continue;
      }
      EXPECT_EQ(line.find("EMFILE"), std::string::npos) << line;
      EXPECT_EQ(line.find("ENFILE"), std::string::npos) << line;
    }
  }
}

// Mounts a tmpfs of `bytes` at `folder` for as long as it lives.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, std::uint64_t bytes) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ =
        testing_support::run(
            "/bin/mount", {"-t", "tmpfs", "-o", "size=" + std::to_string(bytes), "tmpfs", folder})
            .status == 0;
  }
  ~SmallDisk() {
    if (mounted_) testing_support::run("/bin/umount", {folder_});
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

constexpr std::uint64_t kPage = 4096;

std::uint64_t pages_of(const std::map<std::string, std::string>& masks) {
  std::uint64_t bytes = 0;
  for (const auto& [name, content] : masks) bytes += (content.size() + kPage - 1) / kPage * kPage;
  return bytes;
}

TEST_F(LimitedBatch, AFullDiskEndsTheBatchAsOneImageAfterAnother) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const Outcome complete = reference();
  std::uint64_t largest = 0;
  for (const auto& [name, content] : complete.masks) largest = std::max(largest, content.size());
  const std::uint64_t total = pages_of(complete.masks);
  const std::string disk = dir / "disk";
  const std::string folder = disk + "/masks";

  // Room for every mask and one more: rerun over the masks, one image after another
  // replaces each old mask before the next new one is written, so every rerun completes.
  {
    SmallDisk small(disk, total + largest + 4 * kPage);
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_EQ(run_masks("", folder, false), complete);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("rerun " + std::to_string(run));
      EXPECT_EQ(run_masks("", folder, run == 2), complete);
    }
  }
  // Fresh disks that hold part of the masks: the batch stops at the same name every time.
  for (const std::uint64_t bytes : {total / 3, total * 2 / 3}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    SmallDisk small(disk, bytes);
    ASSERT_TRUE(small.mounted());
    const Outcome one_cpu = run_masks("", folder, true);
    EXPECT_EQ(one_cpu.status, 1);
    EXPECT_EQ(one_cpu.err, "PNG: " + first_without_mask(one_cpu) + ": No space left on device\n");
    expect_first_masks(one_cpu, complete);
    for (int run = 0; run < 2; ++run) {
      fs::remove_all(folder);
      EXPECT_EQ(run_masks("", folder, false), one_cpu) << "run " << run;
    }
  }
}

TEST_F(LimitedBatch, AShortAddressSpaceMakesEveryMaskOrEndsWithAMessage) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors, address space or threads";
  // The first photos of the batch, a few sizes, which need more memory the larger they are.
  input = dir / "few";
  fs::create_directory(input);
  for (std::size_t i = 0; i < 8; ++i) fs::copy_file(in / names[i], input + "/" + names[i]);
  names.resize(8);
  const Outcome complete = reference("accurate");
  // Down from a limit where every mask is made, in coarse steps while they all are, then
  // in fine ones from the last such limit to the first where not one mask is: each run
  // makes them all, or the masks of the first names and ends with a message. A failure
  // of the network is never taken for an image passed over.
  // The accurate level's two networks need some 300 MB of address space.
  int kib = 400000;
  int last_complete = 0;
  for (int runs = 0; runs < 150; ++runs) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    const std::string folder = empty_masks_folder();
    const Outcome outcome =
        run_masks("ulimit -v " + std::to_string(kib), folder, false, "accurate");
    if (outcome.status == 0) {
      EXPECT_EQ(outcome, complete);
      last_complete = kib;
      kib -= 10000;
      continue;
    }
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("Vision: ") || outcome.err.starts_with("PNG: "))
        << outcome.err;
    expect_first_masks(outcome, complete);
    // On well below the last complete run: the network's own set-up fails there, in
    // several places, each of which must end with its message.
    if (outcome.masks.empty() && kib < last_complete - 8000) break;
    kib = std::min(kib, last_complete) - 250;
  }
  EXPECT_NE(last_complete, 0);
}

TEST_F(LimitedBatch, AddressSpaceForSomeWorkersRunsThatMany) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors, address space or threads";
  const Outcome complete = reference();
  // Each further worker reserves about 160 MB: limits on both sides of the count of
  // workers that fit, up to one for every CPU, all make every mask.
  for (const int mib : {200, 300, 400, 600, 1000, 1600, 2600}) {
    SCOPED_TRACE("ulimit -v " + std::to_string(mib) + " MiB");
    const std::string folder = empty_masks_folder();
    EXPECT_EQ(run_masks("ulimit -v " + std::to_string(mib * 1024), folder, false), complete);
  }
}

// A limit of threads (ulimit -u) binds only users other than root and counts every thread
// of the user: a batch under it as another user gives the masks of one image after another,
// from no thread to spare up to more than the CPUs need, on one CPU or several.
TEST_F(LimitedBatch, AThreadLimitGivesTheMasksOfOneImageAfterAnother) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors, address space or threads";
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const int allowed = CPU_COUNT(&cpus);
  int first = 0;
  while (!CPU_ISSET(first, &cpus)) ++first;
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(in, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
  const Outcome complete = reference();
  // A user of its own, whose processes the limit counts: another test running as nobody
  // meanwhile would take from them.
  const std::string user = std::to_string(200000 + getpid() % 100000);
  const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--reuid=" + user,
                                            "--regid=" + user, "--clear-groups"};
  for (const bool one_cpu : {false, true}) {
    for (const int processes : {1, 2, 3, allowed, allowed + 1}) {
      SCOPED_TRACE(testing::Message() << "ulimit -u " << processes << (one_cpu ? ", one CPU" : ""));
      const std::string folder = empty_masks_folder();
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::all);
      std::vector<std::string> wrapper = as_user;
      // One of the CPUs given, not CPU 0 whatever they are.
      if (one_cpu) wrapper.insert(wrapper.end(), {"/usr/bin/taskset", "-c", std::to_string(first)});
      EXPECT_EQ(
          run_masks("ulimit -u " + std::to_string(processes), folder, false, "balanced", wrapper),
          complete);
    }
  }
}

// A cgroup's pids.max (v1 or v2, on the group or one above it) binds root as well.
TEST_F(LimitedBatch, APidsLimitOfTheCgroupGivesTheMasksOfOneImageAfterAnother) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors, address space or threads";
  const auto group = PidsGroup::make();
  if (!group) GTEST_SKIP() << "cannot make a cgroup with a pids controller here";
  const Outcome complete = reference();
  // The shell and the binary it becomes are one task; 2 leaves a worker, 1 none.
  for (const int tasks : {1, 2, 3, 5}) {
    SCOPED_TRACE(testing::Message() << "pids.max " << tasks);
    const std::string folder = empty_masks_folder();
    ASSERT_TRUE(group->limit_to(tasks));
    EXPECT_EQ(run_masks("echo $$ > " + group->procs() + " || exit 99", folder, false), complete);
  }
}

// A worker's thread that cannot be made (the first, the second or the third of three)
// leaves the jobs to the workers that run, or with none to the main thread.
TEST_F(LimitedBatch, AWorkerThreadThatCannotBeMadeLeavesItsJobsToTheOthers) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors, address space or threads";
  if (!has_strace()) GTEST_SKIP() << "needs strace (scripts/setup installs it)";
  if (allowed_cpus() < 3) GTEST_SKIP() << "needs 3 CPUs";
  expect_complete_when_clones_fail({"1", "2", "3", "1+"});
}

TEST_F(LimitedBatch, AFlushingThreadThatCannotBeMadeLeavesTheFlushToItsWorker) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors, address space or threads";
  if (!has_strace()) GTEST_SKIP() << "needs strace (scripts/setup installs it)";
  if (allowed_cpus() < 3) GTEST_SKIP() << "needs 3 CPUs";
  // The three workers are made first; each then makes the thread that flushes its masks,
  // and one or all of those cannot be made: the batch is the same.
  expect_complete_when_clones_fail({"4", "4+"});
}

// A shortage that comes again when its photo is made alone ends the run with a message
// that names that photo: memory with "Vision: ", descriptors with "PNG: ".
TEST_F(LimitedBatch, AShortageThatStaysNamesItsPhoto) {
  if (!has_strace()) GTEST_SKIP() << "needs strace (scripts/setup installs it)";
  const Outcome complete = reference();
  const std::size_t failing = names.size() / 2;
  const std::string& photo = names[failing];
  const std::pair<const char*, std::string> cases[] = {
      {"ENOMEM", "Vision: " + photo + ": Cannot allocate memory\n"},
      {"EMFILE", "PNG: " + photo + ": Too many open files\n"},
      {"ENFILE", "PNG: " + photo + ": Too many open files in system\n"},
  };
  for (const auto& [error, message] : cases) {
    for (const bool one_cpu : {false, true}) {
      SCOPED_TRACE(std::string(error) + (one_cpu ? ", one CPU" : ""));
      const std::string folder = empty_masks_folder();
      // Every open of that one photo fails, also when it is made again alone.
      const Outcome outcome = run_masks(
          "", folder, one_cpu, "balanced",
          {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", input + "/" + photo, "-e",
           "trace=open,openat", "-e", std::string("inject=open,openat:error=") + error});
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.err, message);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.masks.size(), failing);
      expect_first_masks(outcome, complete);
    }
  }
}

TEST_F(LimitedBatch, AFailedSyncEndsTheBatchAtItsImage) {
  if (!has_strace()) GTEST_SKIP() << "needs strace (scripts/setup installs it)";
  if (allowed_cpus() < 2) GTEST_SKIP() << "needs 2 CPUs";
  const Outcome complete = reference();
  // A flush to the disk fails once, as a disk error is told once: a second flush would
  // succeed, but the data may be lost, so the batch ends there. Calls are counted per
  // thread: the fifth of each of two workers fails, or the tenth of the naming thread on
  // one CPU.
  for (const bool one_cpu : {false, true}) {
    SCOPED_TRACE(one_cpu ? "one CPU" : "two CPUs");
    const std::string folder = empty_masks_folder();
    const Outcome outcome = run_masks(
        "", folder, one_cpu, "balanced",
        failing("fdatasync", std::string("error=EIO:when=") + (one_cpu ? "10" : "5"), "0-1"));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "PNG: " + first_without_mask(outcome) + ": Input/output error\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_LT(outcome.masks.size(), names.size());
    expect_first_masks(outcome, complete);
  }
}

struct TerminalRun {
  int status = -1;
  std::string screen;      // the rows a terminal shows at the end, each ended by a line feed
  std::string bytes;       // everything written to it
  std::size_t widest = 0;  // the most characters any row held at any time
  bool wrapped = false;    // whether a character went past the last column
};

// A terminal `columns` wide (no limit for 0) as it shows what is written to it: characters
// (UTF-8, none wide) at the cursor, carriage returns, line feeds, erasure to the end of the
// row ("\033[K"), the cursor one row up ("\033[A"), and automatic wrapping as xterm does
// it, after the last column is written and only once another character comes. A resize
// rewraps the rows as most terminals do: the rows a line wrapped onto are joined and cut
// again at the new width, the cursor staying after the same character.
class Screen {
 public:
  explicit Screen(std::size_t columns) : columns_(columns) {}

  void write(const std::string& bytes, TerminalRun& run) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes.compare(i, 3, "\033[K") == 0) {
        rows_[row_].cells.resize(std::min(column_, rows_[row_].cells.size()));
        rows_[row_].continues = false;
        i += 2;
      } else if (bytes.compare(i, 3, "\033[A") == 0) {
        if (row_ > 0) --row_;
        wrap_pending_ = false;
        i += 2;
      } else if (bytes[i] == '\r') {
        column_ = 0;
        wrap_pending_ = false;
      } else if (bytes[i] == '\n') {
        next_row();
      } else {
        std::size_t end = i + 1;
        while (end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
          ++end;
        }
        if (wrap_pending_) {
          run.wrapped = true;
          rows_[row_].continues = true;
          next_row();
        }
        auto& cells = rows_[row_].cells;
        if (cells.size() <= column_) cells.resize(column_ + 1, " ");
        cells[column_] = bytes.substr(i, end - i);
        run.widest = std::max(run.widest, cells.size());
        if (columns_ != 0 && column_ + 1 == columns_) {
          wrap_pending_ = true;
        } else {
          ++column_;
        }
        i = end - 1;
      }
    }
  }

  void resize(std::size_t columns) {
    std::vector<Row> rows;
    std::size_t cursor_row = 0;
    std::size_t cursor_column = 0;
    bool pending = false;
    for (std::size_t first = 0; first < rows_.size();) {
      // One line: the rows from `first` that wrapped onto the next, and the row after them.
      std::size_t last = first;
      while (last + 1 < rows_.size() && rows_[last].continues) ++last;
      std::vector<std::string> line;
      std::size_t cursor = std::string::npos;  // characters before the cursor, on this line
      for (std::size_t r = first; r <= last; ++r) {
        if (r == row_) cursor = line.size() + column_ + (wrap_pending_ ? 1 : 0);
        line.insert(line.end(), rows_[r].cells.begin(), rows_[r].cells.end());
      }
      const std::size_t start = rows.size();
      for (std::size_t at = 0; at < line.size() || at == 0; at += columns) {
        const auto begin = line.begin() + static_cast<std::ptrdiff_t>(std::min(at, line.size()));
        const auto end =
            line.begin() + static_cast<std::ptrdiff_t>(std::min(at + columns, line.size()));
        rows.push_back({{begin, end}, end != line.end()});
        if (line.empty()) break;
      }
      if (cursor != std::string::npos) {
        pending = cursor > 0 && cursor % columns == 0 && cursor >= line.size();
        cursor_row = start + (pending ? cursor / columns - 1 : cursor / columns);
        cursor_column = pending ? columns - 1 : cursor % columns;
        while (rows.size() <= cursor_row) rows.push_back({});
      }
      first = last + 1;
    }
    rows_ = std::move(rows);
    row_ = cursor_row;
    column_ = cursor_column;
    wrap_pending_ = pending;
    columns_ = columns;
  }

  // The rows down to the cursor's or the last written one, each ended by a line feed.
  std::string text() const {
    std::size_t shown = row_ + 1;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      if (!rows_[r].cells.empty()) shown = std::max(shown, r + 1);
    }
    std::string text;
    for (std::size_t r = 0; r < shown; ++r) {
      for (const auto& cell : rows_[r].cells) text += cell;
      text += "\n";
    }
    return text;
  }

 private:
  struct Row {
    std::vector<std::string> cells;
    bool continues = false;  // wrapped onto the next row
  };

  void next_row() {
    if (++row_ == rows_.size()) rows_.emplace_back();
    column_ = 0;
    wrap_pending_ = false;
  }

  std::size_t columns_;
  std::vector<Row> rows_ = std::vector<Row>(1);
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  bool wrap_pending_ = false;
};

// A command run with standard output and standard error on a pseudo-terminal `columns`
// wide (0: a terminal that reports no size), read as it writes, so that a test can wait
// for what it shows and resize it meanwhile.
class TerminalSession {
 public:
  TerminalSession(std::vector<std::string> command, unsigned short columns,
                  const std::map<std::string, std::string>& environment = {})
      : columns_(columns) {
    const std::vector<char*> argv = testing_support::exec_words(command);
    winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    pid_ = forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession() {
    if (terminal_ >= 0) close(terminal_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  bool started() const { return pid_ > 0; }

  // Reads until `shown(bytes)` holds, or the command has ended; whether it held.
  template <class Condition>
  bool read_until(Condition shown) {
    char buffer[4096];
    while (!shown(bytes_)) {
      const ssize_t n = read(terminal_, buffer, sizeof buffer);
      if (n <= 0) return shown(bytes_);
      bytes_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what has been written so far, waiting up to `wait_ms` for the first of it.
  void read_available(int wait_ms = 0) {
    char buffer[4096];
    for (pollfd ready{.fd = terminal_, .events = POLLIN, .revents = 0};
         poll(&ready, 1, wait_ms) == 1 && (ready.revents & POLLIN) != 0; wait_ms = 0) {
      const ssize_t n = read(terminal_, buffer, sizeof buffer);
      if (n <= 0) return;
      bytes_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  const std::string& bytes() const { return bytes_; }

  // The terminal becomes `columns` wide after what has been read so far.
  void resize(unsigned short columns) {
    winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    ioctl(terminal_, TIOCSWINSZ, &size);
    resizes_.emplace_back(bytes_.size(), columns);
  }

  // Reads to the end and waits for the command.
  TerminalRun finish() {
    read_until([](const std::string&) { return false; });
    close(terminal_);
    terminal_ = -1;
    TerminalRun run;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.bytes = bytes_;
    Screen screen(columns_);
    std::size_t written = 0;
    for (const auto& [at, columns] : resizes_) {
      screen.write(bytes_.substr(written, at - written), run);
      screen.resize(columns);
      written = at;
    }
    screen.write(bytes_.substr(written), run);
    run.screen = screen.text();
    return run;
  }

 private:
  unsigned short columns_;
  int terminal_ = -1;
  pid_t pid_ = -1;
  std::string bytes_;
  std::vector<std::pair<std::size_t, unsigned short>> resizes_;
};

TerminalRun run_on_terminal(std::vector<std::string> command, unsigned short columns = 0) {
  TerminalSession session(std::move(command), columns);
  if (!session.started()) return {};
  return session.finish();
}

TEST_F(MaskBatch, AProgressLineOnATerminalIsGoneAtTheEnd) {
  TerminalRun run = run_on_terminal({PELMORA_BINARY, "mask", in.string(), out, "balanced"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.bytes.find("máscaras: 0 de 51"), std::string::npos) << run.bytes;
  EXPECT_EQ(run.screen, "máscaras: 51\n\n");

  // A fatal message erases it too: with workers, with one worker beside the naming
  // thread on one CPU, and with one thread only, where the memory has no room for two.
  std::vector<std::vector<std::string>> wrappers = {{}, {"/usr/bin/taskset", "-c", "0"}};
  if (!kSanitized) {
    wrappers.push_back({"/usr/bin/prlimit", "--as=256000000", "/usr/bin/taskset", "-c", "0"});
  }
  for (const auto& wrapper : wrappers) {
    SCOPED_TRACE(testing::PrintToString(wrapper));
    fs::remove_all(out);
    fs::create_directories(fs::path(out) / names[kPhotos / 2] / "x");
    std::vector<std::string> command = wrapper;
    command.insert(command.end(), {PELMORA_BINARY, "mask", in.string(), out, "balanced"});
    run = run_on_terminal(command);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.bytes.find(" de 51"), std::string::npos) << run.bytes;
    EXPECT_EQ(run.screen, "PNG: " + names[kPhotos / 2] + ": Is a directory\n\n");
  }
}

// A batch on a terminal held for as long as a test needs: at the open of one photo, where
// the masks before it are named and the line is redrawn while the batch waits, and at the
// naming of its mask, where the line is not drawn at all.
class HeldBatch : public MaskBatch {
 protected:
  void SetUp() override {
    MaskBatch::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    held = names[12];
    for (const auto& entry : fs::directory_iterator(in)) {
      if (entry.path().filename().string() < held) ++before_held;
    }
  }

  TerminalSession start(unsigned short columns) {
    fs::remove_all(out);
    for (const std::string& file :
         {release_open, release_link, release_open + ".held", release_link + ".held"}) {
      fs::remove(file);
    }
    return TerminalSession({PELMORA_BINARY, "mask", in.string(), out, "balanced"}, columns,
                           {{"LD_PRELOAD", PELMORA_SYSCALL_SHIM},
                            {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                            {"PELMORA_SHIM_HOLD_OPEN", in.string() + "/" + held},
                            {"PELMORA_SHIM_RELEASE_OPEN", release_open},
                            {"PELMORA_SHIM_HOLD_LINK", held},
                            {"PELMORA_SHIM_RELEASE_LINK", release_link}});
  }

  // Reads until the last drawing shows the masks before the held photo and `also`.
  bool wait_for_a_drawing(TerminalSession& session, const std::string& also = "") {
    return session.read_until([&](const std::string& bytes) {
      const std::size_t last = bytes.rfind("\033[K");
      if (last == std::string::npos) return false;
      const std::string drawing = bytes.substr(last + 3);
      const std::string count = std::to_string(before_held) + " de ";
      return (drawing.starts_with(count) || drawing.starts_with("máscaras: " + count)) &&
             drawing.find(also) != std::string::npos;
    });
  }

  static void release(const std::string& file) { testing_support::write_file(file, ""); }

  // Reads what is written meanwhile until `file` exists, which the batch makes; looked
  // for at least every millisecond.
  static void wait_for_file(TerminalSession& session, const std::string& file) {
    while (!fs::exists(file)) session.read_available(1);
  }

  std::string held;
  std::size_t before_held = 0;  // the entries named before it
  std::string release_open = dir / "release-open";
  std::string release_link = dir / "release-link";
  std::string total = "51";
};

// The line keeps within the terminal's width, with the fields that fit there from the
// first drawing with masks done to the last, and is gone at the end.
TEST_F(HeldBatch, AProgressLineFitsANarrowTerminal) {
  struct Width {
    unsigned short columns;
    std::vector<std::string> shown;  // what every drawing with masks done shows
    std::vector<std::string> left_out;
  };
  const std::string count = " de " + total;
  for (const Width& width : {
           Width{15, {count}, {"máscaras", ", quedan ", "/s"}},
           Width{20, {"máscaras: ", count}, {", quedan ", "/s"}},
           Width{40, {"máscaras: ", count, ", quedan "}, {"/s"}},
           Width{200, {"máscaras: ", count, "/s, quedan "}, {}},
       }) {
    SCOPED_TRACE(width.columns);
    TerminalSession session = start(width.columns);
    ASSERT_TRUE(session.started());
    EXPECT_TRUE(wait_for_a_drawing(session, width.shown.back())) << session.bytes();
    release(release_open);
    release(release_link);
    const TerminalRun run = session.finish();
    EXPECT_EQ(run.status, 0);
    std::size_t drawings = 0;
    for (std::size_t at = run.bytes.find("\033[K"); at != std::string::npos;
         at = run.bytes.find("\033[K", at + 1)) {
      const std::string drawing = run.bytes.substr(at + 3, run.bytes.find('\r', at) - at - 3);
      if (drawing.empty() || drawing.starts_with("\033") || drawing.starts_with("0 de") ||
          drawing.starts_with("máscaras: 0 de") || drawing == "máscaras: " + total) {
        continue;
      }
      ++drawings;
      for (const std::string& field : width.shown) {
        EXPECT_NE(drawing.find(field), std::string::npos) << drawing;
      }
      for (const std::string& field : width.left_out) {
        EXPECT_EQ(drawing.find(field), std::string::npos) << drawing;
      }
    }
    EXPECT_GT(drawings, 0u) << run.bytes;
    EXPECT_FALSE(run.wrapped) << run.bytes;
    EXPECT_LT(run.widest, width.columns) << run.bytes;
    EXPECT_EQ(run.screen, "máscaras: " + total + "\n\n");
  }
}

// A terminal narrowed mid-run rewraps the line drawn at the old width onto several rows;
// the next drawing, or the erasure at the end, clears them all.
TEST_F(HeldBatch, ANarrowedTerminalKeepsNoPieceOfTheLine) {
  for (const unsigned short narrower : {30, 20, 12}) {
    SCOPED_TRACE(narrower);
    TerminalSession session = start(200);
    ASSERT_TRUE(session.started());
    // Wide, with the rate: more than 40 columns, two rows or more once narrowed.
    ASSERT_TRUE(wait_for_a_drawing(session, "/s, quedan ")) << session.bytes();
    release(release_open);
    // Narrowed while the batch names the held mask, when it draws nothing, so that every
    // later drawing reads the new width.
    wait_for_file(session, release_link + ".held");
    session.read_available();
    session.resize(narrower);
    release(release_link);
    const TerminalRun run = session.finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.screen, "máscaras: " + total + "\n\n") << testing::PrintToString(run.bytes);
  }
}

}  // namespace

// Up to 8 images no line is drawn at all; from 9 on it is.
TEST_F(MaskCommand, AProgressLineIsDrawnFromNineImagesOn) {
  for (const char* name :
       {"p0.png", "p1.png", "p2.png", "p3.png", "p4.png", "p5.png", "p6.png", "p7.png"}) {
    add_photo("camera.png", name);
  }
  for (const int images : {8, 9}) {
    SCOPED_TRACE(images);
    if (images == 9) add_photo("camera.png", "p8.png");
    fs::remove_all(out);
    const TerminalRun run = run_on_terminal({PELMORA_BINARY, "mask", in.string(), out, "balanced"});
    EXPECT_EQ(run.status, 0);
    const std::string summary = images == 8 ? "máscaras: 8\r\n" : "máscaras: 9\r\n";
    if (images == 8) {
      EXPECT_EQ(run.bytes, summary);
    } else {
      EXPECT_NE(run.bytes.find("máscaras: 0 de 9"), std::string::npos) << run.bytes;
      EXPECT_TRUE(run.bytes.ends_with(summary)) << run.bytes;
    }
  }
}
