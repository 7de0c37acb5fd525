#include <gtest/gtest.h>

#include <filesystem>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::run;
using testing_support::run_pelmora;
using testing_support::TempDir;

const std::string kUsage =
    "uso: pelmora mask <in> <out> [balanced] | emoji <texto> <px> <out.png>\n";

TEST(CommandLine, WrongUsePrintsTheUsageLineAndFails) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"mask"},
      {"emoji"},
      {"mask", "in"},
      {"emoji", "x"},
      {"emoji", "x", "64"},
      {"MASK", "in", "out"},
      {"Emoji", "x", "64", "o.png"},
      {" mask", "in", "out"},
      {"mask ", "in", "out"},
      {"-h"},
      {"--help"},
      {"help"},
      {"masks", "in", "out"},
      {""},
  };
  for (const auto& arguments : cases) {
    const auto result = run_pelmora(arguments);
    std::string shown;
    for (const auto& a : arguments) shown += "[" + a + "]";
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_EQ(result.err, kUsage) << shown;
    EXPECT_EQ(result.out, "") << shown;
  }
}

TEST(CommandLine, MaskIgnoresOperandsBeyondTheMode) {
  TempDir dir;
  std::filesystem::create_directory(dir / "in");
  const auto result = run_pelmora({"mask", dir / "in", dir / "out", "balanced", "extra", "more"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "máscaras: 0\n");
  EXPECT_EQ(result.err, "");
}

TEST(CommandLine, AFatalMessageIsItsUtf8BytesAndOneLineFeed) {
  TempDir dir;
  const std::string missing = dir / "carpeta\xc3\xb1\n";
  const auto result = run_pelmora({"mask", missing, dir / "out"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "no puedo leer " + missing + "\n");
  EXPECT_EQ(result.out, "");
}

TEST(CommandLine, StandardOutputIsFlushedWhenPipedOrRedirected) {
  TempDir dir;
  std::filesystem::create_directory(dir / "in");
  const std::string command = std::string(PELMORA_BINARY) + " mask '" + (dir / "in") + "' '" +
                              (dir / "out") + "' > '" + (dir / "stdout.txt") + "'";
  const auto result = run("/bin/sh", {"-c", command});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(testing_support::read_file(dir / "stdout.txt"), "máscaras: 0\n");
}

}  // namespace
