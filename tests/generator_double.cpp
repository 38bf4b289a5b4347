/*
 * Both RAND functions go through one generate(), which takes the next call index, looks it up in
 * the failure list and otherwise copies in that index's pattern. The list and counters are shared
 * process-wide and last until generator_double_reset().
 */
#include "generator_double.h"

#include <algorithm>
#include <cstring>

#include <openssl/rand.h>

namespace {

struct GeneratorState {
    // One list serves both generators: a 3 here fails the fourth call of each.
    std::vector<int> failingCalls;
    int calls[2] = {0, 0};
};

GeneratorState &state()
{
    static GeneratorState generators;
    return generators;
}

int generate(GeneratorDouble generator, unsigned char *buf, int num)
{
    // A failing call is counted too, so later calls keep their indices.
    const int call = state().calls[generator]++;
    const std::vector<int> &failing = state().failingCalls;
    if (std::find(failing.begin(), failing.end(), call) != failing.end()) {
        return 0;
    }
    const std::vector<unsigned char> bytes =
        generator_double_pattern(generator, call, static_cast<size_t>(num));
    std::memcpy(buf, bytes.data(), bytes.size());
    return 1;
}

} // namespace

void generator_double_reset(const std::vector<int> &failingCalls)
{
    state() = GeneratorState{failingCalls, {0, 0}};
}

int generator_double_calls(GeneratorDouble generator)
{
    return state().calls[generator];
}

// Needs a length of at least 3, since the tag bytes are written unconditionally.
std::vector<unsigned char> generator_double_pattern(GeneratorDouble generator, int call,
                                                    size_t length)
{
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; i++) {
        bytes[i] = static_cast<unsigned char>(i + static_cast<size_t>(call) * 7);
    }
    // Offsets 0 to 2 tell the generator and the whole call index apart.
    bytes[0] = generator == PUBLIC_GENERATOR ? 'B' : 'P';
    // Low byte, then high byte: call 300 gives 44 and 1.
    bytes[1] = static_cast<unsigned char>(call & 0xFF);
    bytes[2] = static_cast<unsigned char>(call >> 8);
    return bytes;
}

int RAND_bytes(unsigned char *buf, int num)
{
    return generate(PUBLIC_GENERATOR, buf, num);
}

int RAND_priv_bytes(unsigned char *buf, int num)
{
    return generate(PRIVATE_GENERATOR, buf, num);
}
