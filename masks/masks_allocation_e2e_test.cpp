// One failed allocation anywhere in a run, as a machine out of memory gives it: the run
// ends as a plain run does, or with exit status 1 and its one message, the masks before
// that message in place and nothing else; never a crash, a hang, a photo passed over or a
// library's own line. The failing allocator (testing/failing_allocator.cpp) makes exactly
// the n-th allocation from main's first fail, for a sample of every n up to the last.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/photos.h"
#include "testing/process.h"
#include "testing/sanitizers.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::kSanitized;
using testing_support::read_file;

struct Outcome {
  int status = -1;  // exit status; 128 + the signal's number for one that killed it
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;  // of the output folder
  std::string log;                           // the failing allocator's
};

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {0};
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string list;
  for (const int cpu : cpus) {
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
  }
  return list;
}

// The binary on `cpus`, the n-th allocation failing (0: none), in `folder` of its own.
// Spawned, not forked, so that threads may run it side by side. A run that has not ended
// after 30 s, hundreds of times what it takes, is a hang.
Outcome run_failing(std::size_t n, const std::string& input, const std::string& level,
                    const std::string& cpus, const fs::path& folder) {
  fs::create_directories(folder);
  const std::string out = (folder / "out").string();
  const std::string log = (folder / "log").string();
  std::vector<std::string> arguments = {"/usr/bin/timeout",
                                        "-s",
                                        "KILL",
                                        "30",
                                        "/usr/bin/taskset",
                                        "-c",
                                        cpus,
                                        PELMORA_BINARY,
                                        "mask",
                                        input,
                                        out,
                                        level};
  std::vector<std::string> environment = {
      "LD_PRELOAD=" PELMORA_FAILING_ALLOCATOR, "PELMORA_ALLOCATION_PROGRAM=" PELMORA_BINARY,
      "PELMORA_FAIL_ALLOCATION=" + std::to_string(n), "PELMORA_ALLOCATION_LOG=" + log};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::string(*variable).starts_with("LD_PRELOAD=")) continue;
    environment.emplace_back(*variable);
  }
  const std::vector<char*> argv = testing_support::exec_words(arguments);
  const std::vector<char*> envp = testing_support::exec_words(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (folder / "stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (folder / "stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Outcome outcome;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return outcome;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = read_file((folder / "stdout").string());
  outcome.err = read_file((folder / "stderr").string());
  if (fs::exists(log)) outcome.log = read_file(log);
  if (fs::is_directory(out)) {
    for (const auto& entry : fs::directory_iterator(out)) {
      outcome.files[entry.path().filename().string()] = read_file(entry.path().string());
    }
  }
  return outcome;
}

// What is wrong with `outcome` beside `plain`, the run without a failure; empty when it
// ended soundly.
std::string fault_of(const Outcome& outcome, const Outcome& plain,
                     const std::vector<std::string>& names) {
  const bool same = outcome.status == 0 && outcome.out == plain.out && outcome.err.empty() &&
                    outcome.files == plain.files;
  if (same) return {};
  if (outcome.status == 137) return "hung";
  if (outcome.status > 128) return "killed by signal " + std::to_string(outcome.status - 128);
  if (outcome.status == 0) return "success with another outcome";
  if (outcome.status != 1) return "exit status " + std::to_string(outcome.status);
  if (!outcome.out.empty()) return "standard output on failure";
  const bool one_line =
      std::count(outcome.err.begin(), outcome.err.end(), '\n') == 1 && outcome.err.back() == '\n';
  if (!one_line || !(outcome.err.starts_with("Vision: ") || outcome.err.starts_with("PNG: "))) {
    return "not one message of the batch";
  }
  std::size_t made = 0;
  while (made < names.size() && outcome.files.contains(names[made]) &&
         outcome.files.at(names[made]) == plain.files.at(names[made])) {
    ++made;
  }
  if (outcome.files.size() != made) return "a mask after a missing one, or a file left";
  return {};
}

struct Sweep {
  std::string name;
  std::string level;
  bool one_cpu;  // else up to four of those given
  std::size_t every;
};

// All of the first allocations, where main starts the libraries, and then every
// `every`-th, so that the whole stays within a couple of minutes on two CPUs.
constexpr std::size_t kAllAtTheStart = 120;

TEST(AllocationFailures, EachEndsTheRunAsAPlainRunOrWithItsOneMessage) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers bring an allocator of their own";
  const testing_support::TempDir dir;
  const fs::path input = dir.path() / "fotos";
  fs::create_directories(input);
  const std::vector<std::string> names = {"a.png", "b.png", "c.png"};
  const std::vector<std::string> photos = {"astronaut.png", "camera.png", "grass.png"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    fs::copy_file(testing_support::sample_photo(photos[i]), input / names[i]);
  }
  const std::vector<int> cpus = allowed_cpus();
  // The accurate level makes some 27000 allocations on four CPUs, most of them reading and
  // setting up its second network, and each of its runs takes a second: every 200th.
  const Sweep sweeps[] = {{"one CPU, balanced", "balanced", true, 3},
                          {"up to four CPUs, accurate", "accurate", false, 200}};
  for (const Sweep& sweep : sweeps) {
    SCOPED_TRACE(sweep.name);
    const std::vector<int> own(cpus.begin(), cpus.begin() + std::min<std::size_t>(cpus.size(), 4));
    const Outcome plain = run_failing(0, input.string(), sweep.level,
                                      sweep.one_cpu ? std::to_string(cpus[0]) : cpu_list(own),
                                      dir.path() / (sweep.level + "-plain"));
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(plain.files.size(), names.size());
    std::istringstream counted(plain.log);
    std::string key;
    std::size_t allocations = 0;
    ASSERT_TRUE(counted >> key >> allocations && key == "allocations") << plain.log;

    std::vector<std::size_t> sample;
    for (std::size_t n = 1; n <= allocations; n += n < kAllAtTheStart ? 1 : sweep.every) {
      sample.push_back(n);
    }
    // One-CPU runs side by side on the CPUs given, one each; the others one at a time.
    const std::size_t lanes = sweep.one_cpu ? cpus.size() : 1;
    std::atomic<std::size_t> next{0};
    std::mutex faults_mutex;
    std::map<std::size_t, std::string> faults;
    std::vector<std::thread> threads;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      threads.emplace_back([&, lane] {
        const std::string on = sweep.one_cpu ? std::to_string(cpus[lane]) : cpu_list(own);
        for (std::size_t i = next++; i < sample.size(); i = next++) {
          const fs::path folder = dir.path() / (sweep.level + "-" + std::to_string(sample[i]));
          const Outcome outcome = run_failing(sample[i], input.string(), sweep.level, on, folder);
          fs::remove_all(folder);
          // The loader's own work (the command's module and its libraries, loaded when
          // it runs, and their thread-local data) is as far out of reach as what runs
          // before main: a failure there ends the process in the loader's words.
          if (outcome.log.find("/ld-linux") != std::string::npos) continue;
          const std::string fault = fault_of(outcome, plain, names);
          if (fault.empty()) continue;
          const std::lock_guard lock(faults_mutex);
          faults[sample[i]] = fault + ": \"" + outcome.err + "\"\n" + outcome.log;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::string listed;
    for (const auto& [n, fault] : faults) {
      listed += "\n  allocation " + std::to_string(n) + ": " + fault.substr(0, fault.find('\n'));
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << sample.size() << " runs:" << listed
                                << "\nthe first, allocation " << faults.begin()->first << ", "
                                << faults.begin()->second;
  }
}

}  // namespace
