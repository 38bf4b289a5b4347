/* Preloaded into the program by a test: every allocation of exactly the random buffer's size
 * fails, so the program meets a buffer it cannot have. */
#include <stddef.h>

extern void *__libc_malloc(size_t size);

void *malloc(size_t size)
{
    return size == 16384 ? NULL : __libc_malloc(size);
}
