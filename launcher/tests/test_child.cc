// A child for the launcher tests.
//
//   test_child exit <status>           exit with status
//   test_child die <signal>            die of signal (its action reset to default first)
//   test_child report [status]         print "ready", then on each forwarded signal print
//                                      "got <n>" and die of it, or exit with status if given
//   test_child io <fd> <status>        copy one stdin line to stdout, print "err" to stderr,
//                                      print $LAUNCHER_MARK, write "fd" to <fd>, exit status
//   test_child hold <status>           print "pid <its pid>", then exit with status once a
//                                      line (or the end) comes on stdin
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

namespace {

int exit_status = -1;

void Report(int sig) {
  char line[32];
  int n = snprintf(line, sizeof line, "got %d\n", sig);
  (void)!write(STDOUT_FILENO, line, n);
  if (exit_status >= 0) _exit(exit_status);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 && !(argc == 2 && strcmp(argv[1], "report") == 0)) return 100;
  const char* mode = argv[1];
  if (strcmp(mode, "exit") == 0) return atoi(argv[2]);
  if (strcmp(mode, "die") == 0) {
    int sig = atoi(argv[2]);
    signal(sig, SIG_DFL);
    raise(sig);
    return 101;
  }
  if (strcmp(mode, "report") == 0) {
    if (argc > 2) exit_status = atoi(argv[2]);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) signal(sig, Report);
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
  }
  if (strcmp(mode, "hold") == 0) {
    printf("pid %d\n", static_cast<int>(getpid()));
    fflush(stdout);
    char line[64];
    (void)!fgets(line, sizeof line, stdin);
    return atoi(argv[2]);
  }
  if (strcmp(mode, "io") == 0 && argc == 4) {
    char line[256] = {};
    if (fgets(line, sizeof line, stdin) == nullptr) return 102;
    const char* mark = getenv("LAUNCHER_MARK");
    printf("%smark=%s\n", line, mark ? mark : "");
    fflush(stdout);
    fprintf(stderr, "err\n");
    if (write(atoi(argv[2]), "fd", 2) != 2) return 103;
    return atoi(argv[3]);
  }
  return 100;
}
