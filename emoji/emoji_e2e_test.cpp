#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/png_file.h"
#include "testing/process.h"
#include "testing/sanitizers.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::PngFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

const std::string kGrinning = "\U0001F600";
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
const std::string kFlag = "\U0001F1EA\U0001F1F8";
const std::string kThumbsUpMediumSkin = "\U0001F44D\U0001F3FD";

struct Pixel {
  std::uint8_t r, g, b, a;
};

Pixel at(const PngFile& png, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * png.width + x) * 4;
  return {png.pixels[i], png.pixels[i + 1], png.pixels[i + 2], png.pixels[i + 3]};
}

std::vector<Pixel> all_pixels(const PngFile& png) {
  std::vector<Pixel> pixels;
  for (std::uint32_t y = 0; y < png.height; ++y) {
    for (std::uint32_t x = 0; x < png.width; ++x) pixels.push_back(at(png, x, y));
  }
  return pixels;
}

// Runs the command, expecting success with nothing printed and an 8-bit RGBA PNG at
// `path`; gives the image decoded, or an empty one after reporting what went wrong.
PngFile render_at(const std::string& path, const std::string& text, const std::string& px,
                  const RunOptions& options = {}) {
  const RunResult run = testing_support::run_pelmora({"emoji", text, px, path}, options);
  EXPECT_EQ(run.status, 0) << text << " " << px << ": " << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const auto stored = testing_support::read_png(path);
  if (!stored) {
    ADD_FAILURE() << "no PNG for " << text << " at " << px;
    return {};
  }
  EXPECT_EQ(stored->color_type, 6);
  EXPECT_EQ(stored->bit_depth, 8);
  return *stored;
}

PngFile render(const std::string& text, const std::string& px, const RunOptions& options = {}) {
  const TempDir dir;
  return render_at(dir / "out.png", text, px, options);
}

// The 2 px margins at the left and the bottom hold no ink.
void expect_margins_clear(const PngFile& png, const std::string& what) {
  ASSERT_GE(png.width, 4u) << what;
  ASSERT_GE(png.height, 4u) << what;
  for (std::uint32_t y = 0; y < png.height; ++y) {
    for (std::uint32_t x = 0; x < png.width; ++x) {
      if (x >= 2 && y < png.height - 2) continue;
      ASSERT_EQ(at(png, x, y).a, 0) << what << " at " << x << "," << y;
    }
  }
}

// Rows [first, first + count) of the image, as stored.
std::vector<std::uint8_t> rows(const PngFile& png, std::uint32_t first, std::uint32_t count) {
  const std::size_t row_bytes = std::size_t{png.width} * 4;
  const auto begin = png.pixels.begin() + static_cast<std::ptrdiff_t>(first * row_bytes);
  return {begin, begin + static_cast<std::ptrdiff_t>(count * row_bytes)};
}

// Runs the command from bash after `setup` (ulimit, trap), which binds the command alone.
RunResult run_after(const std::string& setup, const std::vector<std::string>& arguments,
                    std::vector<std::string> prefix = {}) {
  std::string program = "/bin/bash";
  if (!prefix.empty()) {
    program = prefix.front();
    prefix.erase(prefix.begin());
    prefix.push_back("/bin/bash");
  }
  prefix.insert(prefix.end(),
                {"-c", setup + "; exec \"$0\" \"$@\"", testing_support::binary_for_others()});
  prefix.insert(prefix.end(), arguments.begin(), arguments.end());
  return testing_support::run(program, prefix);
}

bool coloured(const Pixel& p) { return p.a > 0 && (p.r != p.g || p.g != p.b); }

// Ink of a colour glyph; plain glyphs are black.
bool not_black(const Pixel& p) { return p.a > 0 && p.r + p.g + p.b > 0; }

TEST(EmojiCommand, ColourEmojiKeepsItsColoursWithStraightAlpha) {
  const PngFile png = render(kGrinning, "64");
  expect_margins_clear(png, kGrinning);
  double red = 0;
  double blue = 0;
  int opaque = 0;
  int brightest_translucent_red = 0;
  for (const Pixel& p : all_pixels(png)) {
    if (p.a == 255) {
      red += p.r;
      blue += p.b;
      ++opaque;
    }
    // Premultiplied colour would stay below its alpha.
    if (p.a > 0 && p.a < 128 && p.r > brightest_translucent_red) brightest_translucent_red = p.r;
  }
  ASSERT_GT(opaque, 1000);
  EXPECT_GT(red / opaque, blue / opaque + 80) << "a yellow face";
  EXPECT_GE(brightest_translucent_red, 200);
}

TEST(EmojiCommand, SequencesRenderAsOneEmoji) {
  const PngFile single = render(kGrinning, "64");
  for (const std::string& text : {kFamily, kFlag, kThumbsUpMediumSkin}) {
    const PngFile png = render(text, "64");
    expect_margins_clear(png, text);
    EXPECT_NEAR(png.width, single.width, single.width / 8.0) << text;
    EXPECT_EQ(png.height, single.height) << text;
    const auto pixels = all_pixels(png);
    EXPECT_TRUE(std::any_of(pixels.begin(), pixels.end(), not_black)) << text;
  }
}

TEST(EmojiCommand, LineFeedStartsASecondLine) {
  const PngFile one = render(kGrinning, "64");
  const PngFile two = render(kGrinning + "\n" + kGrinning, "64");
  expect_margins_clear(two, "two lines");
  EXPECT_EQ(two.width, one.width);
  EXPECT_NEAR(two.height - 4.0, 2 * (one.height - 4.0), 1);
}

TEST(EmojiCommand, PlainGlyphsAreBlack) {
  for (const std::string text : {"A",
                                 "a\xFF\xFE"
                                 "b"}) {
    const PngFile png = render(text, "64");
    expect_margins_clear(png, text);
    int inked = 0;
    for (const Pixel& p : all_pixels(png)) {
      if (p.a == 0) continue;
      ++inked;
      EXPECT_EQ(p.r + p.g + p.b, 0) << text;
    }
    EXPECT_GT(inked, 100) << text;
  }
}

TEST(EmojiCommand, ReadsPxAsDecimalWith160Otherwise) {
  struct Case {
    std::string px;
    std::string same_as;
  };
  const std::vector<Case> cases = {
      {"+64", "64"},
      {"0064", "64"},
      {"64px", "160"},
      {"", "160"},
      {"6.4", "160"},
      // Just outside the 64-bit range, as any other text that is no number.
      {"9223372036854775808", "160"},
      {"-9223372036854775809", "160"}};
  const PngFile at64 = render(kGrinning, "64");
  const PngFile at160 = render(kGrinning, "160");
  EXPECT_LT(at64.width, at160.width);
  EXPECT_LT(at64.height, at160.height);
  for (const Case& c : cases) {
    const PngFile png = render(kGrinning, c.px);
    const PngFile& expected = c.same_as == "64" ? at64 : at160;
    EXPECT_EQ(png.width, expected.width) << c.px;
    EXPECT_EQ(png.height, expected.height) << c.px;
  }
}

// At 160 px one emoji is 199.22 px wide: 50 of them make 9961 px, within the 10000 px a
// line may take, and a 51st goes to a second line.
TEST(EmojiCommand, LinesWrapAt10000Pixels) {
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += kGrinning;
  const PngFile single = render(kGrinning, "160");
  const PngFile one_line = render(fifty, "160");
  EXPECT_EQ(one_line.height, single.height);
  EXPECT_GT(one_line.width, 9900u);
  EXPECT_LE(one_line.width, 10004u);
  const PngFile two_lines = render(fifty + kGrinning, "160");
  EXPECT_EQ(two_lines.width, one_line.width);
  EXPECT_GT(two_lines.height, single.height * 3 / 2);
}

TEST(EmojiCommand, PxOfZeroOrBelowGivesTheEmptyImage) {
  for (const std::string px : {"0", "-0", "-5", "-9223372036854775808"}) {
    const PngFile png = render(kGrinning, px);
    EXPECT_EQ(png.width, 4u) << px;
    EXPECT_EQ(png.height, 4u) << px;
    EXPECT_EQ(png.pixels, std::vector<std::uint8_t>(std::size_t{4} * 4 * 4, 0)) << px;
  }
}

TEST(EmojiCommand, EmptyTextIsOneEmptyLine) {
  const PngFile png = render("", "64");
  EXPECT_EQ(png.width, 4u);
  EXPECT_EQ(png.height, render(kGrinning, "64").height);
  for (const Pixel& p : all_pixels(png)) ASSERT_EQ(p.a, 0);
}

TEST(EmojiCommand, EmptyLinesAreAsTallAsLinesOfGlyphs) {
  // At 128 px a line of the emoji font is a whole 150 px.
  const PngFile one = render(kGrinning, "128");
  const std::uint32_t line = one.height - 4;
  ASSERT_EQ(line, 150u);
  struct Case {
    std::string text;
    std::uint32_t lines;
  };
  const std::vector<Case> cases = {
      {"", 1},
      {"\n", 2},
      {"\n\n\n", 4},
      {kGrinning + "\n", 2},
      {"\n" + kGrinning, 2},
      {kGrinning + "\n\n" + kGrinning, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.text, "128").height, c.lines * line + 4) << c.text;
  EXPECT_EQ(render("", "1000").height, render(kGrinning, "1000").height);

  // The second emoji lies one empty line below the first, drawn alike.
  const PngFile three = render(kGrinning + "\n\n" + kGrinning, "128");
  ASSERT_EQ(three.width, one.width);
  EXPECT_EQ(rows(three, 0, line + 2), rows(one, 0, line + 2));
  EXPECT_EQ(rows(three, line + 2, line),
            std::vector<std::uint8_t>(std::size_t{three.width} * 4 * line, 0));
  EXPECT_EQ(rows(three, 2 * line + 2, line + 2), rows(one, 2, line + 2));
}

TEST(EmojiCommand, BoxIsTheExtentRoundedUp) {
  // One emoji is 199.22 px wide and 187.5 px tall at 160 px, 124.51 and 117.19 at 100 px:
  // eight in a row or a column need no more than eight times the box of one.
  for (const std::string px : {"160", "100"}) {
    const PngFile one = render(kGrinning, px);
    std::string row;
    std::string column = kGrinning;
    for (int i = 0; i < 8; ++i) row += kGrinning;
    for (int i = 1; i < 8; ++i) column += "\n" + kGrinning;
    const std::uint32_t width = render(row, px).width - 4;
    const std::uint32_t height = render(column, px).height - 4;
    EXPECT_GE(8 * (one.width - 4), width) << px;
    EXPECT_LT(8 * (one.width - 5), width) << px;
    EXPECT_GE(8 * (one.height - 4), height) << px;
    EXPECT_LT(8 * (one.height - 5), height) << px;
  }
}

TEST(EmojiCommand, RoundingSlackGoesToTheTop) {
  // Drawn on the bottom margin, the last line lies alike whatever the slack above it: an
  // emoji under an empty line looks as one alone.
  for (const std::string px : {"20", "33", "50", "75", "100", "125", "160", "201"}) {
    const PngFile one = render(kGrinning, px);
    const PngFile two = render("\n" + kGrinning, px);
    ASSERT_EQ(two.width, one.width) << px;
    ASSERT_GT(two.height, one.height) << px;
    EXPECT_EQ(rows(two, two.height - one.height, one.height), one.pixels) << px;
  }
}

TEST(EmojiCommand, TextIsSetAsGiven) {
  const PngFile one = render(kGrinning, "128");
  EXPECT_EQ(render(" ", "128").width, one.width);
  for (const std::string& text : {" " + kGrinning, kGrinning + " "}) {
    const PngFile png = render(text, "128");
    EXPECT_GT(png.width, one.width + 100) << text;
    EXPECT_EQ(png.height, one.height) << text;
  }
}

TEST(EmojiCommand, BytesThatAreNotUtf8AreDrawnAsReplacementCharacters) {
  const PngFile replacement = render("\uFFFD", "64");
  const PngFile invalid = render("\xFF", "64");
  EXPECT_GT(replacement.width, 4u);
  EXPECT_EQ(invalid.width, replacement.width);
  EXPECT_EQ(invalid.height, replacement.height);
  EXPECT_EQ(invalid.pixels, replacement.pixels);
}

TEST(EmojiCommand, OperandsBeyondTheThirdAreIgnored) {
  const TempDir dir;
  const PngFile plain = render(kGrinning, "64");
  const RunResult run =
      testing_support::run_pelmora({"emoji", kGrinning, "64", dir / "out.png", "extra", "more"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto png = testing_support::read_png(dir / "out.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->pixels, plain.pixels);
  EXPECT_FALSE(std::filesystem::exists(dir / "extra"));
}

TEST(EmojiCommand, ParagraphsTooWideForPangoFailWithBitmap) {
  // Before wrapping, these lines are wider than Pango's units hold.
  const TempDir dir;
  for (const std::string& text : {std::string(28000, 'a'), std::string(131071, 'a'), [] {
                                    std::string faces;
                                    for (int i = 0; i < 20000; ++i) faces += kGrinning;
                                    return faces;
                                  }()}) {
    const RunResult run = testing_support::run_pelmora({"emoji", text, "160", dir / "out.png"});
    EXPECT_EQ(run.status, 1) << text.size();
    EXPECT_EQ(run.err, "bitmap\n") << text.size();
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png")) << text.size();
  }
}

TEST(EmojiCommand, SizeBeyondTheLimitsFailsWithBitmap) {
  const TempDir dir;
  const std::string kept = dir / "kept.png";
  testing_support::write_file(kept, "kept");
  for (const std::string px : {"9223372036854775807", "100000000", "2097152", "100000", "10241"}) {
    for (const std::string& path : {kept, dir / "new.png"}) {
      const RunResult run = testing_support::run_pelmora({"emoji", kGrinning, px, path});
      EXPECT_EQ(run.status, 1) << px;
      EXPECT_EQ(run.out, "") << px;
      EXPECT_EQ(run.err, "bitmap\n") << px;
    }
    EXPECT_EQ(testing_support::read_file(kept), "kept") << px;
    EXPECT_FALSE(std::filesystem::exists(dir / "new.png")) << px;
  }
}

TEST(EmojiCommand, UnwritableOutputFailsWithTheCause) {
  const TempDir dir;
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir / "missing/out.png", "escribir: No such file or directory\n"},
      {dir.path().string(), "escribir: Is a directory\n"},
  };
  for (const Case& c : cases) {
    const RunResult run = testing_support::run_pelmora({"emoji", kGrinning, "64", c.path});
    EXPECT_EQ(run.status, 1) << c.path;
    EXPECT_EQ(run.out, "") << c.path;
    EXPECT_EQ(run.err, c.message) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(EmojiCommand, WritesPngUnderAnyNameReplacingAFile) {
  const TempDir dir;
  const PngFile fresh = render_at(dir / "fresh.png", kGrinning, "64");
  const std::string fresh_bytes = testing_support::read_file(dir / "fresh.png");
  const std::string longer_junk(fresh_bytes.size() * 3, 'x');
  for (const std::string name : {"out", "picture.jpg", "fresh.png"}) {
    testing_support::write_file(dir / name, longer_junk);
    const PngFile png = render_at(dir / name, kGrinning, "64");
    EXPECT_EQ(png.pixels, fresh.pixels) << name;
    EXPECT_EQ(testing_support::read_file(dir / name), fresh_bytes) << name;
  }
}

// A font set-up holding DejaVu only, sans-serif meaning DejaVu Sans: no emoji font, so
// the default sans-serif is used, and the emoji comes in its plain form.
TEST(EmojiCommand, FallsBackToSansSerifWithoutTheEmojiFont) {
  ASSERT_TRUE(std::filesystem::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
  const TempDir dir;
  testing_support::write_file(dir / "fonts.conf",
                              "<?xml version=\"1.0\"?>\n"
                              "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                              "<fontconfig>\n"
                              "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
                              "  <cachedir>" +
                                  (dir / "cache") +
                                  "</cachedir>\n"
                                  "  <alias><family>sans-serif</family>"
                                  "<prefer><family>DejaVu Sans</family></prefer></alias>\n"
                                  "</fontconfig>\n");
  const RunOptions options{std::nullopt, {{"FONTCONFIG_FILE", dir / "fonts.conf"}}};
  // The emoji font has no "A": the usual set-up takes it from DejaVu Sans as well.
  const PngFile usual = render("A", "64");
  const PngFile fallen_back = render("A", "64", options);
  EXPECT_EQ(fallen_back.width, usual.width);
  EXPECT_EQ(fallen_back.height, usual.height);
  for (const std::string& text : {std::string("A"), kGrinning}) {
    const PngFile png = render(text, "64", options);
    expect_margins_clear(png, text);
    const auto pixels = all_pixels(png);
    EXPECT_TRUE(std::any_of(pixels.begin(), pixels.end(), [](const Pixel& p) { return p.a > 0; }))
        << text;
    EXPECT_FALSE(std::any_of(pixels.begin(), pixels.end(), coloured)) << text;
  }
}

// A font configuration that fontconfig cannot read (a FONTCONFIG_FILE that names no file,
// or a malformed one) is fontconfig's to report, in lines of its own on standard error:
// the only sign that the configuration the user named was not read. The command goes on
// with fontconfig's defaults, as without the variable, and adds nothing of its own.
TEST(EmojiCommand, AFontConfigurationThatCannotBeReadIsReportedByFontconfigAlone) {
  const TempDir dir;
  testing_support::write_file(dir / "roto.conf", "<fontconfig><dir>");
  const std::string usual = [&] {
    render_at(dir / "usual.png", kGrinning, "64");
    return testing_support::read_file(dir / "usual.png");
  }();
  for (const std::string& config : {dir / "no-such.conf", dir / "roto.conf"}) {
    SCOPED_TRACE(config);
    const RunResult run = testing_support::run_pelmora(
        {"emoji", kGrinning, "64", dir / "out.png"},
        {.working_directory = std::nullopt, .environment = {{"FONTCONFIG_FILE", config}}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.err.empty());
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("Fontconfig ")) << line;
    }
    EXPECT_EQ(testing_support::read_file(dir / "out.png"), usual);
  }
}

using testing_support::kAddressSanitizer;

TEST(EmojiCommand, ThreadsThatCannotBeMadeFailWithBitmap) {
  // RLIMIT_NPROC binds users other than root only: run as a user with no other process.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the command as a user of its own";
  const TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string id = std::to_string(40000 + getpid() % 20000);
  // The leak check at exit needs a thread of its own.
  const std::string setup =
      kAddressSanitizer ? "export ASAN_OPTIONS=detect_leaks=0; ulimit -u 1" : "ulimit -u 1";
  const RunResult run =
      run_after(setup, {"emoji", kGrinning, "64", dir / "out.png"},
                {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "bitmap\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

TEST(EmojiCommand, MemoryThatCannotBeHadFailsWithBitmap) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves more address space than this";
  // Address space for a few KiB to 2 GB short of what the run takes: it runs out in
  // fontconfig, at a Cairo font, at the bitmap, at its copy with straight alpha or at the
  // PNG, as the threads' memory happens to lie.
  struct Case {
    std::string px;
    std::string kib;
  };
  const std::vector<Case> cases = {{"160", "90000"},    {"160", "110000"},   {"160", "150000"},
                                   {"8000", "1000000"}, {"8000", "1100000"}, {"8000", "1200000"}};
  const TempDir dir;
  int failed = 0;
  for (const Case& c : cases) {
    const RunResult run =
        run_after("ulimit -v " + c.kib, {"emoji", kGrinning, c.px, dir / "out.png"});
    const std::string what = c.px + " px in " + c.kib + " KiB";
    if (run.status == 0) {
      EXPECT_EQ(run.err, "") << what;
      EXPECT_TRUE(testing_support::read_png(dir / "out.png")) << what;
      std::filesystem::remove(dir / "out.png");
      continue;
    }
    ++failed;
    EXPECT_EQ(run.status, 1) << what;
    EXPECT_EQ(run.err, "bitmap\n") << what;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png")) << what;
  }
  EXPECT_GT(failed, 0);
}

TEST(EmojiCommand, FileCreatedForAFailedWriteIsRemoved) {
  // The PNG outgrows a 1 KiB file-size limit; the write fails instead of the signal.
  const TempDir dir;
  const RunResult run =
      run_after("trap '' XFSZ; ulimit -f 1", {"emoji", kGrinning, "64", dir / "out.png"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("escribir: ", 0), 0u) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

}  // namespace
