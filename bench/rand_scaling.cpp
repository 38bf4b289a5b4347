// RAND_bytes and RAND_priv_bytes beyond the program's one size on one thread: requests of 16 to
// 16,384 bytes on one thread, and requests of 32 and 16,384 bytes on 1, 2, 4, ... threads of this
// one process, up to the number of logical processors. Links libcrypto as the program does.
//
// Every figure is wall time (UseRealTime), so that a thread that waits for a lock counts. With T
// threads Google Benchmark reports the iterations of all threads together and divides each
// thread's wall time by them: its time column is the process's time per call. Beside it:
//   thread_time         the time per call on each thread (the time column times T), in seconds
//   items_per_second    calls per second of all threads together
//   bytes_per_second    bytes per second of all threads together
// The repetitions of all benchmarks are interleaved at random by default; their median is the
// figure to read.
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "bench_support.h"

namespace {

// The largest request is the program's own.
constexpr int LARGEST_REQUEST = static_cast<int>(BUFFER_LENGTH);
constexpr int ONE_THREAD_REQUESTS[] = {16, 32, 64, 256, 1024, 8192, LARGEST_REQUEST};
constexpr int THREADED_REQUESTS[] = {32, LARGEST_REQUEST};

template <int (*generate)(unsigned char *, int)> void generator_call(benchmark::State &state)
{
    const int bytes = static_cast<int>(state.range(0));
    // On the thread's own stack, and a cache line of its own: no two threads share a buffer or
    // the line it starts on.
    alignas(64) unsigned char buffer[LARGEST_REQUEST];
    // A thread's first call sets up the library's state for that thread; it is not timed.
    if (generate(buffer, bytes) != 1) {
        state.SkipWithError("the generator failed");
        return;
    }
    for (auto _ : state) {
        if (generate(buffer, bytes) != 1) {
            state.SkipWithError("the generator failed");
            break;
        }
    }
    const auto calls = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes);
    // Summed over the threads, divided by the wall time and the number of threads, then inverted:
    // a thread's wall time over its own calls.
    state.counters["thread_time"] =
        benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads |
                                      benchmark::Counter::kInvert);
}

// 1, 2, 4, 8, ... up to the number of logical processors this process may run on (as nproc
// counts them), and that number itself.
std::vector<int> thread_counts()
{
    cpu_set_t allowed;
    const int processors =
        sched_getaffinity(0, sizeof allowed, &allowed) == 0
            ? CPU_COUNT(&allowed)
            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int n = 1; n < processors; n *= 2) {
        counts.push_back(n);
    }
    counts.push_back(processors);
    return counts;
}

void register_generator(const char *name, void (*function)(benchmark::State &))
{
    for (const int bytes : ONE_THREAD_REQUESTS) {
        benchmark::RegisterBenchmark(name, function)->ArgName("bytes")->Arg(bytes)->UseRealTime();
    }
    for (const int bytes : THREADED_REQUESTS) {
        for (const int threads : thread_counts()) {
            if (threads > 1) {
                benchmark::RegisterBenchmark(name, function)
                    ->ArgName("bytes")
                    ->Arg(bytes)
                    ->Threads(threads)
                    ->UseRealTime();
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    // The process's first use of each generator (setting it up and seeding it) happens here,
    // before any timing; it is what a start's first sample carries.
    unsigned char buffer[LARGEST_REQUEST];
    if (RAND_bytes(buffer, LARGEST_REQUEST) != 1 || RAND_priv_bytes(buffer, LARGEST_REQUEST) != 1) {
        (void)std::fprintf(stderr, "the generator failed before any timing\n");
        return 1;
    }
    if (!initialize_benchmarks(
            argc, argv,
            {"--benchmark_enable_random_interleaving=true", "--benchmark_repetitions=5"})) {
        return 1;
    }
    // The library this process loaded, whatever it was built against.
    benchmark::AddCustomContext("library", OpenSSL_version(OPENSSL_VERSION));
    register_generator("RAND_bytes", generator_call<RAND_bytes>);
    register_generator("RAND_priv_bytes", generator_call<RAND_priv_bytes>);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
