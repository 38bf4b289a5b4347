/* Preloaded into the real program: the first OPENSSL_RNG_FAILING_CALLS calls of RAND_bytes (1 if
 * it is unset) fail and leave the buffer alone, so the first append writes the random buffer as
 * malloc left it. Every later call is libcrypto's own. */
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>

int RAND_bytes(unsigned char *buf, int num)
{
    static long calls;
    static long failing = -1;
    static int (*next_rand_bytes)(unsigned char *, int);
    if (failing < 0) {
        const char *setting = getenv("OPENSSL_RNG_FAILING_CALLS");
        failing = setting == NULL ? 1 : strtol(setting, NULL, 10);
    }
    if (calls++ < failing) {
        return 0;
    }
    if (next_rand_bytes == NULL) {
        /* The form POSIX gives for storing dlsym's object pointer in a function pointer. */
        *(void **)&next_rand_bytes = dlsym(RTLD_NEXT, "RAND_bytes");
    }
    return next_rand_bytes(buf, num);
}
