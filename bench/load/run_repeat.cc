// Wall time of one run of a program, as the mean over R runs started one
// after another (standard output and error to /dev/null). An argument "{n}"
// is replaced by a number of its own for every run: parley_c's checksum, so
// that two runs in one second do not send the same request, which the
// server refuses as a replay.
//
//   run_repeat R program [arguments...]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  std::vector<char *> args(argv + 2, argv + argc);
  args.push_back(nullptr);
  const auto base = static_cast<unsigned long>(getpid()) * 100000ul;
  const double start = load::now_seconds();
  for (long i = 0; i < runs; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%lu",
                  (base + static_cast<unsigned long>(i)) & 0x7fffffff);
    for (int a = 2; a < argc; ++a)
      if (std::strcmp(argv[a], "{n}") == 0) args[a - 2] = number;
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(args[0], args.data());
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
