/* Preloaded into a process by a test: its exit (the library destructors that
 * run after main) waits while the file named by VELT_TEST_EXIT_GATE exists,
 * for 20 s at most, so that the test can see what has ended before the
 * process has. */
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

__attribute__((destructor)) static void HoldTheExit(void) {
  const char* gate = getenv("VELT_TEST_EXIT_GATE");
  if (gate == NULL || *gate == '\0') return;
  struct timespec pause = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 2000 && access(gate, F_OK) == 0; ++i) nanosleep(&pause, NULL);
}
