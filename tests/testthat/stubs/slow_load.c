/* A shared library whose loading takes a minute: it stands in for a runtime whose trial is slow,
 * so that the installer's tests can interrupt or kill an install while its trial runs. */
#include <unistd.h>

__attribute__((constructor)) static void load_slowly(void) { sleep(60); }
