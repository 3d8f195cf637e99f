// Wall time of one run of a program, as the mean over R runs started one
// after another (standard output and error to /dev/null).
//
//   run_repeat R program [arguments...]
//
// An argument "{n}" becomes a number of the run's own, different in every run
// and in every invocation: parley_c's checksum, since the server refuses a
// client's second request of the same second with the same checksum as a
// replay.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "load_common.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: run_repeat R program [arguments...]\n");
    return 2;
  }
  const long runs = std::strtol(argv[1], nullptr, 10);
  if (runs <= 0 || runs > 100000) return 2;
  long failed = 0;
  // Far apart for invocations started one after another.
  const unsigned long base =
      static_cast<unsigned long>(getpid()) * 100003ul % 2000000000ul;
  const double start = load::now_seconds();
  for (long i = 0; i < runs; ++i) {
    std::vector<std::string> args(argv + 2, argv + argc);
    for (std::string &a : args)
      if (a == "{n}") a = std::to_string(base + static_cast<unsigned long>(i));
    std::vector<char *> child_argv;
    for (std::string &a : args) child_argv.push_back(a.data());
    child_argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(child_argv[0], child_argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  const double elapsed = load::now_seconds() - start;
  std::printf("%.1f us/run runs %ld failed %ld\n", elapsed / runs * 1e6, runs,
              failed);
  return failed == 0 ? 0 : 1;
}
