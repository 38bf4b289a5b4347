/* Preloaded into the program by a test: every allocation of exactly the random buffer's size
 * fails, so the program meets a buffer it cannot have. Every other allocation goes on to the next
 * malloc in line (the C library's, or AddressSanitizer's in a sanitizer build, whose free must
 * see its own allocations). */
#include <dlfcn.h>
#include <stddef.h>

void *malloc(size_t size)
{
    static void *(*next_malloc)(size_t);
    if (next_malloc == NULL) {
        /* The form POSIX gives for storing dlsym's object pointer in a function pointer. */
        *(void **)&next_malloc = dlsym(RTLD_NEXT, "malloc");
    }
    return size == 16384 ? NULL : next_malloc(size);
}
