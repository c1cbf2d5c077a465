// Prints figures of task records on the state database under load: platform
// calls per second in one process (journal on and off), and many processes
// polling a record while others write it, with the slowest call and failures.
#include "platform/taskmanager/task.h"
#include "sandbox/state/fault_plan.h"
#include "sandbox/state/temp_state.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CallsPerSecond(int calls) {
  Json::Value args;
  args["name"] = "task_id";
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) sandbox::Enter("APIRequest::GetParam", args);
  return calls / Seconds(Clock::now() - start);
}

// Shared between the processes of one run.
struct Counters {
  std::atomic<long> calls;
  std::atomic<long> failures;
  std::atomic<long> slowest_micros;
};

void Note(Counters* counters, Clock::duration took) {
  long micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  long seen = counters->slowest_micros.load();
  while (micros > seen && !counters->slowest_micros.compare_exchange_weak(seen, micros)) {
  }
  ++counters->calls;
}

// A poller reads the record as the status method does; a writer stores properties.
void Work(Counters* counters, bool writer, Clock::time_point until) {
  QOR::Task task("@administrators", "confbkp_bkp_1");
  for (int i = 0; Clock::now() < until; ++i) {
    auto start = Clock::now();
    try {
      if (writer) {
        task.setProperty("progress", i);
      } else {
        task.isFinished();
        task.getCreatePid();
        task.hasProperty("err_code");
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ++counters->failures;
    }
    Note(counters, Clock::now() - start);
  }
}

void Load(int pollers, int writers, double seconds) {
  auto* counters = static_cast<Counters*>(
      mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (counters) Counters{{0}, {0}, {0}};
  auto until = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<pid_t> children;
  for (int i = 0; i < pollers + writers; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      Work(counters, i >= pollers, until);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  std::printf(
      "%2d pollers, %d writers, journal %-3s: %8.0f operations/s, slowest %6.1f ms, failures %ld\n",
      pollers, writers, std::getenv("VELT_SANDBOX_JOURNAL") ? "off" : "on",
      counters->calls / seconds, counters->slowest_micros / 1000.0, counters->failures.load());
  munmap(counters, sizeof(Counters));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  sandbox::TempStateDir state;
  std::printf("one process, journal on:  %8.0f calls/s\n", CallsPerSecond(2000));
  setenv("VELT_SANDBOX_JOURNAL", "0", 1);
  std::printf("one process, journal off: %8.0f calls/s\n", CallsPerSecond(20000));
  unsetenv("VELT_SANDBOX_JOURNAL");
  QOR::Task("@administrators", "confbkp_bkp_1").setCreatePid(getpid());
  Load(16, 1, seconds);
  Load(16, 4, seconds);
  setenv("VELT_SANDBOX_JOURNAL", "0", 1);
  Load(16, 1, seconds);
  return 0;
}
