// Calls RAND_bytes CALLS times (1,024 by default, a start's number) for BYTES bytes each and does
// nothing else: what scripts/openssl-matrix counts under valgrind at the request sizes of
// rand_scaling, whose own calls number whatever its timing loop makes them, and whose first call
// is always of the program's size. Its first call sets up the generator, as a start's does.
//   rand_calls BYTES [CALLS]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/rand.h>

namespace {

// A whole number from MINIMUM to MAXIMUM, or -1.
long whole_number(const char *text, long minimum, long maximum)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < minimum || value > maximum) {
        return -1;
    }
    return value;
}

} // namespace

int main(int argc, char **argv)
{
    constexpr long LARGEST = 1L << 20;
    constexpr long DEFAULT_CALLS = 1024;
    const long bytes = argc > 1 ? whole_number(argv[1], 1, LARGEST) : -1;
    const long calls = argc > 2 ? whole_number(argv[2], 1, LARGEST) : DEFAULT_CALLS;
    if (argc < 2 || argc > 3 || bytes < 0 || calls < 0) {
        (void)std::fprintf(stderr, "usage: rand_calls BYTES [CALLS] (1 to %ld each)\n", LARGEST);
        return 2;
    }
    std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
    for (long call = 0; call < calls; ++call) {
        if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) {
            (void)std::fprintf(stderr, "rand_calls: call %ld of RAND_bytes failed\n", call + 1);
            return 1;
        }
    }
    return 0;
}
