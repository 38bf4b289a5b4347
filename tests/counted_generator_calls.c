/* Preloaded into the real program for its counted start: every call of RAND_bytes first runs a
 * loop of LOOP_ITERATIONS iterations of two instructions each (a decrement and a branch back),
 * LOOP_INSTRUCTIONS in all, then calls libcrypto's own. A count of the steady call must rise by
 * that much and no more than the few instructions of this function around it: the count takes
 * in this RAND_bytes and libcrypto's inside it as one call. */
#include <dlfcn.h>
#include <stddef.h>

#define LOOP_ITERATIONS 100000UL

int RAND_bytes(unsigned char *buf, int num)
{
    static int (*next_rand_bytes)(unsigned char *, int);
    unsigned long left = LOOP_ITERATIONS;
#if defined(__x86_64__)
    __asm__ volatile("1:\n\tsub $1, %0\n\tjnz 1b" : "+r"(left) : : "cc");
#elif defined(__aarch64__)
    __asm__ volatile("1:\n\tsubs %0, %0, #1\n\tb.ne 1b" : "+r"(left) : : "cc");
#else
#error "the loop of known length is written for x86-64 and aarch64"
#endif
    if (next_rand_bytes == NULL) {
        /* The form POSIX gives for storing dlsym's object pointer in a function pointer. */
        *(void **)&next_rand_bytes = dlsym(RTLD_NEXT, "RAND_bytes");
    }
    return next_rand_bytes(buf, num);
}
