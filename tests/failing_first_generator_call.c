/* Preloaded into the real program by scripts/check-gates: the first RAND_bytes call fails and
 * leaves the buffer alone, so the first append writes the random buffer as malloc left it. Every
 * later call is libcrypto's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

int RAND_bytes(unsigned char *buf, int num)
{
    static int calls;
    static int (*next_rand_bytes)(unsigned char *, int);
    if (calls++ == 0) {
        return 0;
    }
    if (next_rand_bytes == NULL) {
        /* The form POSIX gives for storing dlsym's object pointer in a function pointer. */
        *(void **)&next_rand_bytes = dlsym(RTLD_NEXT, "RAND_bytes");
    }
    return next_rand_bytes(buf, num);
}
