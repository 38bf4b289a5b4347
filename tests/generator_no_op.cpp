// A sibling of generator_double.cpp for the benchmarks: linked in place of libcrypto, every call
// returns 1 at once and leaves the buffer alone, so that a timed call costs only the call and
// its return.
#include <openssl/rand.h>

int RAND_bytes(unsigned char *, int)
{
    return 1;
}

int RAND_priv_bytes(unsigned char *, int)
{
    return 1;
}
