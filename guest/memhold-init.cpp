// memhold-init: the first process of host-check's guests, in place of a shell
// script and busybox. It mounts /dev and /proc, runs the command that
// /command names (one argument a line) on the console, prints its exit
// status as a shell would give it, waits for a line on the console when the
// command reads none itself (memhold reads its own Enter), and powers the
// guest off. Linux only; statically linked, as the initramfs holds no library.
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char *status_text = "host-check: exit status ";

// The exit status as `$?` gives it: the program's own, or 128 + the signal.
int shell_status(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
}

[[noreturn]] void power_off() {
  sync();
  reboot(RB_POWER_OFF);
  // Where the machine cannot power off, the guest stays with its output.
  for (;;) {
    pause();
  }
}

}  // namespace

int main() {
  // The kernel opened the console on 0, 1 and 2 before it started us.
  if (mount("dev", "/dev", "devtmpfs", 0, nullptr) != 0 ||
      mount("proc", "/proc", "proc", 0, nullptr) != 0) {
    std::perror("memhold-init: mount");
  }
  std::vector<std::string> words;
  std::ifstream command("/command");
  for (std::string line; std::getline(command, line);) {
    words.push_back(line);
  }
  if (words.empty()) {
    std::fputs("memhold-init: /command names no program\n", stderr);
    power_off();
  }
  std::vector<char *> argv;
  for (auto &word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const std::string program = "/bin/" + words[0];

  int status = 127 << 8;
  const pid_t child = fork();
  if (child == 0) {
    execv(program.c_str(), argv.data());
    std::fprintf(stderr, "memhold-init: %s: %s\n", program.c_str(), std::strerror(errno));
    _exit(127);
  }
  if (child > 0) {
    // As the first process, every orphan is ours to reap too: wait for the
    // command's own end.
    for (pid_t ended = 0; ended != child;) {
      ended = wait(&status);
      if (ended < 0 && errno != EINTR) {
        break;
      }
    }
  } else {
    std::perror("memhold-init: fork");
  }
  std::printf("%s%d\n", status_text, shell_status(status));
  std::fflush(stdout);
  if (words[0] != "memhold") {
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
      // No console input: nothing more will come.
    }
  }
  power_off();
}
