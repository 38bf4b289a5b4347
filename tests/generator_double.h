// A stand-in for libcrypto's RAND_bytes and RAND_priv_bytes, linked into the tests in place of
// the library. Each generator counts its calls from 0; a call that is told to fail returns 0 and
// leaves the buffer as it was, any other call fills it with generator_double_pattern() and
// returns 1.
#ifndef GENERATOR_DOUBLE_H
#define GENERATOR_DOUBLE_H

#include <cstddef>
#include <vector>

enum GeneratorDouble { PUBLIC_GENERATOR, PRIVATE_GENERATOR };

// Starts both generators afresh: their calls numbered in failingCalls will fail.
void generator_double_reset(const std::vector<int> &failingCalls);

int generator_double_calls(GeneratorDouble generator);

// What a successful call with this index writes: distinct for every generator, call and offset.
std::vector<unsigned char> generator_double_pattern(GeneratorDouble generator, int call,
                                                    size_t length);

#endif
