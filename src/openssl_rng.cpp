#include "openssl_rng.h"
#include "record_format.h"

#include <cstdlib>
#include <numeric>

#include <openssl/rand.h>

// Cycle stamps: cpucyclesS() before a timed stretch, cpucyclesE() after it; a sample is their
// difference. What a reader of the samples should know:
//   - RDTSC and RDTSCP are not serialising. A fence orders them: before the start reading, so that
//     earlier work has finished, and after the end reading, so that later work has not begun. The
//     program fences with CPUID; built with OPENSSL_RNG_LFENCE_STAMPS (the twin openssl_rng_lfence)
//     it fences with LFENCE instead: LFENCE then RDTSC at the start, RDTSCP then LFENCE at the end.
//     Everything else, the calls, the appends, the record and the messages, is the same.
//   - What a sample holds. On bare metal the processor runs CPUID itself, and a sample should
//     hold the call and the stamps' fixed part with either fence (no bare machine has been
//     measured yet: docs/accuracy.md). Under a hypervisor CPUID is a VM exit, thousands of ticks
//     (about 15,000 on the KVM guest measured). The exit lies outside the readings, but the call
//     right after it pays for the state that the exit took from the processor, and that
//     after-effect is inside the sample, a fixed cost per call: on a KVM guest the program's MEDIAN
//     of a 16 KiB call was 1.43 times the call timed by unfenced reads, of a 32-byte call 2.92
//     times, and the twin's 1.00 times (docs/accuracy.md has the figures and the commands that
//     measured them).
//   - LFENCE orders RDTSC only where it is dispatch-serialising: always on Intel; on AMD where the
//     processor supports it and the operating system turns it on (Linux does, and shows the flag
//     lfence_rdtsc in /proc/cpuinfo). The twin cannot tell from inside whether that holds and
//     does not try: it runs anyway, and where LFENCE does not serialise, the start reading may be
//     taken before earlier work has finished, so that a sample holds that work's tail. RDTSCP
//     waits for the call to finish either way.
//   - The counter ticks at the processor's constant nominal rate, not in core clock cycles:
//     frequency scaling and turbo do not change its rate, so a sample is time, not work.
//   - Counters are not guaranteed to agree across cores and the thread is not pinned. An end read
//     on a core whose counter is behind gives end < start, which the unsigned subtraction turns
//     into 2^64 minus the gap; a counter that wraps between the readings still gives the small
//     true difference, modulo 2^64.
//   - No cost of the stamps is subtracted. Every sample carries the same fixed part: the rest of
//     cpucyclesS after its reading (including its return), the call into cpucyclesE up to its
//     reading.
//   - Each stamp is a function of its own and never inlined, so that fixed part stays the same
//     whatever the compiler does with the code around the call.
//   - On aarch64 the stamps read the generic timer's virtual count, CNTVCT_EL0, and order the
//     reading with ISBs (see that branch below): a tick there is one period of the timer's rate,
//     CNTFRQ_EL0, commonly 25 MHz to 1 GHz, so a 16 KiB call is tens to thousands of ticks, not
//     the x86-64 counter's tens of thousands. There is no LFENCE twin on aarch64.
#if defined(_MSC_VER) && defined(_M_X64)
// MSVC on x86-64: no inline assembly, so intrinsics. __cpuid needs a leaf (0) and stores its four
// results, so a few stores sit between the start barrier and its reading here.
#include <intrin.h>

#if defined(OPENSSL_RNG_LFENCE_STAMPS)
static __declspec(noinline) uint64_t cpucyclesS()
{
    _mm_lfence();
    return __rdtsc();
}

static __declspec(noinline) uint64_t cpucyclesE()
{
    unsigned int processor;
    const uint64_t reading = __rdtscp(&processor);
    _mm_lfence();
    return reading;
}
#else
static __declspec(noinline) uint64_t cpucyclesS()
{
    int discarded[4];
    __cpuid(discarded, 0);
    return __rdtsc();
}

static __declspec(noinline) uint64_t cpucyclesE()
{
    unsigned int processor;
    const uint64_t reading = __rdtscp(&processor);
    int discarded[4];
    __cpuid(discarded, 0);
    return reading;
}
#endif

static bool counter_readable()
{
    int registers[4];
    __cpuid(registers, static_cast<int>(0x80000000u));
    if (static_cast<unsigned int>(registers[0]) < 0x80000001u) {
        return false;
    }
    __cpuid(registers, static_cast<int>(0x80000001u));
    return ((static_cast<unsigned int>(registers[3]) >> 27) & 1u) != 0;
}

#define COUNTER_MISSING "no RDTSCP"

#elif (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// GCC and Clang on x86-64: the instructions themselves.
#include <cpuid.h>

#if defined(OPENSSL_RNG_LFENCE_STAMPS)
[[gnu::noinline]] static uint64_t cpucyclesS()
{
    uint32_t cycles_high;
    uint32_t cycles_low;
    __asm__ volatile("lfence\n\t"
                     "rdtsc"
                     : "=a"(cycles_low), "=d"(cycles_high));
    return (static_cast<uint64_t>(cycles_high) << 32) | cycles_low;
}

[[gnu::noinline]] static uint64_t cpucyclesE()
{
    uint32_t cycles_high;
    uint32_t cycles_low;
    // The processor number that RDTSCP leaves in ECX is dropped.
    __asm__ volatile("rdtscp\n\t"
                     "lfence"
                     : "=a"(cycles_low), "=d"(cycles_high)
                     :
                     : "rcx");
    return (static_cast<uint64_t>(cycles_high) << 32) | cycles_low;
}
#else
// CPUID runs with whatever EAX and ECX hold; it is only a barrier and its results are dropped.
// Clobbering RBX makes the function save and restore it, as the calling convention requires.
[[gnu::noinline]] static uint64_t cpucyclesS()
{
    uint32_t cycles_high;
    uint32_t cycles_low;
    __asm__ volatile("cpuid\n\t"
                     "rdtsc"
                     : "=a"(cycles_low), "=d"(cycles_high)
                     :
                     : "rbx", "rcx");
    return (static_cast<uint64_t>(cycles_high) << 32) | cycles_low;
}

[[gnu::noinline]] static uint64_t cpucyclesE()
{
    uint32_t cycles_high;
    uint32_t cycles_low;
    // The halves move out of EDX and EAX before CPUID overwrites them.
    __asm__ volatile("rdtscp\n\t"
                     "mov %%edx, %0\n\t"
                     "mov %%eax, %1\n\t"
                     "cpuid"
                     : "=r"(cycles_high), "=r"(cycles_low)
                     :
                     : "rax", "rbx", "rcx", "rdx");
    return (static_cast<uint64_t>(cycles_high) << 32) | cycles_low;
}
#endif

static bool counter_readable()
{
    unsigned int eax;
    unsigned int ebx;
    unsigned int ecx;
    unsigned int edx;
    // RDTSCP is bit 27 of EDX in leaf 0x80000001; __get_cpuid fails where that leaf is missing.
    return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && ((edx >> 27) & 1u) != 0;
}

#define COUNTER_MISSING "no RDTSCP"

#elif (defined(__GNUC__) || defined(__clang__)) && defined(__aarch64__)
// GCC and Clang on aarch64: the generic timer's virtual count, CNTVCT_EL0, ticking at
// CNTFRQ_EL0's rate whatever the core's clock does. Its reads may be taken early and out of order
// with the instructions around them, so each reading sits between two ISBs, as the Linux kernel
// orders its own reads of the counter: the ISB before it lets no reading be taken until every
// earlier instruction has completed (at the start, what came before the call; at the end, the
// call itself); the ISB after it lets no later instruction start until the reading is taken (at
// the start, the call; at the end, whatever the loop does next). The kernel keeps later loads
// behind its read with a fake address dependency on the value read instead; that orders loads
// only, and the call holds every kind of instruction, so an ISB here, at the cost of one more
// pipeline refill in each sample's fixed part. Barrier then reading at the start, reading then
// barrier at the end, as on x86-64, with the same two ISBs in each.
#include <csetjmp>
#include <csignal>

// The two stamps are the same instructions, which GCC would fold into one function that both
// calls reach: each is kept a function of its own, as on x86-64.
#if defined(__has_cpp_attribute) && __has_cpp_attribute(gnu::no_icf)
#define STAMP_FUNCTION [[gnu::noinline, gnu::no_icf]]
#else
#define STAMP_FUNCTION [[gnu::noinline]]
#endif

STAMP_FUNCTION static uint64_t cpucyclesS()
{
    uint64_t ticks;
    __asm__ volatile("isb\n\t"
                     "mrs %0, cntvct_el0\n\t"
                     "isb"
                     : "=r"(ticks)
                     :
                     : "memory");
    return ticks;
}

STAMP_FUNCTION static uint64_t cpucyclesE()
{
    uint64_t ticks;
    __asm__ volatile("isb\n\t"
                     "mrs %0, cntvct_el0\n\t"
                     "isb"
                     : "=r"(ticks)
                     :
                     : "memory");
    return ticks;
}

static sigjmp_buf counter_probe;

static void counter_trapped(int)
{
    siglongjmp(counter_probe, 1);
}

// One reading of the counter, which a kernel that keeps the counter from user code (CNTKCTL_EL1)
// turns into SIGILL. The probe build of the tests reads SCTLR_EL1 instead, which no user code
// may read, so that they can see the trapped path under qemu.
static void read_counter_once()
{
    uint64_t ticks;
#if defined(OPENSSL_RNG_TRAPPED_PROBE)
    __asm__ volatile("mrs %0, sctlr_el1" : "=r"(ticks));
#else
    __asm__ volatile("mrs %0, cntvct_el0" : "=r"(ticks));
#endif
    (void)ticks;
}

// Whether user code may read the counter: one reading under a SIGILL handler, before the run and
// outside everything that is timed; the handler in place before is put back either way.
static bool counter_readable()
{
    struct sigaction trapped = {};
    struct sigaction previous = {};
    trapped.sa_handler = counter_trapped;
    sigemptyset(&trapped.sa_mask);
    if (sigaction(SIGILL, &trapped, &previous) != 0) {
        return false;
    }
    if (sigsetjmp(counter_probe, 1) != 0) {
        (void)sigaction(SIGILL, &previous, nullptr);
        return false;
    }
    read_counter_once();
    (void)sigaction(SIGILL, &previous, nullptr);
    return true;
}

#define COUNTER_MISSING "CNTVCT_EL0 not readable"

#else
#error "the cycle stamps need an x86-64 or aarch64 processor and GCC or Clang (or MSVC on x86-64)"
#endif

// Two relational tests, never a subtraction: the difference of two 64-bit counts does not fit
// in an int.
static int cmp_llu(const void *a, const void *b)
{
    const uint64_t first = *static_cast<const uint64_t *>(a);
    const uint64_t second = *static_cast<const uint64_t *>(b);
    if (first < second) {
        return -1;
    }
    if (first > second) {
        return 1;
    }
    return 0;
}

static uint64_t median(uint64_t *l, size_t llen)
{
    if (llen < 2) {
        printf("Not enought values for median\n");
        return llen == 0 ? 0 : l[llen - 1];
    }
    qsort(l, llen, sizeof(uint64_t), cmp_llu);
    if (llen % 2 == 1) {
        return l[llen / 2];
    }
    // The sum of the middle pair can wrap (a sample taken across two cores' counters is near
    // 2^64); std::midpoint of the sorted pair truncates the same way without wrapping.
    return std::midpoint(l[llen / 2 - 1], l[llen / 2]);
}

// The sum wraps modulo 2^64, like the record's total; a sum of 0 (or an empty list) falls back
// to the last sample (or 0).
static uint64_t average(uint64_t *t, size_t tlen)
{
    uint64_t acc = 0;
    for (size_t i = 0; i < tlen; i++) {
        acc += t[i];
    }
    if (acc != 0) {
        return acc / tlen;
    }
    return tlen == 0 ? 0 : t[tlen - 1];
}

// The writes' own results go unused on purpose: a failed write sets the stream's error flag, and
// that flag is what is tested, here after each append and for the record per sample and at the
// close of the time file.
void store_Data(FILE *fp, void *pbBuffer, const char *fileName)
{
    (void)fwrite(pbBuffer, 1, BUFFER_LENGTH, fp);
    if (ferror(fp)) {
        printf("Problem with %s file\n", fileName);
    }
}

void store_Time_Data(const char *name, uint64_t *t, size_t tlen, FILE *fp, double programRun)
{
    (void)fprintf(fp, "%s\n", name);
    uint64_t sum = 0;
    for (size_t i = 0; i < tlen; i++) {
        sum += t[i];
        if (ferror(fp)) {
            printf("Problem with %s file\n", name);
        }
    }
    const uint64_t averageCycles = average(t, tlen);
    const uint64_t medianCycles = median(t, tlen);
    (void)fprintf(fp, RECORD_RESULTS_FORMAT, static_cast<unsigned long long>(sum),
                  static_cast<unsigned long long>(medianCycles),
                  static_cast<unsigned long long>(averageCycles), programRun);
}

// One run of a generator. The generator is a template argument so that each run calls it
// directly, exactly as a hand-written loop would: nothing but the call sits between the stamps.
template <int (*generate)(unsigned char *, int)>
static int benchmark_run(FILE *timeFile, BYTE *pbdata, const char *generatorName,
                         const char *dataFileName, const char *label)
{
    // Checked before the first stamp: RDTSCP on a processor without it is an illegal instruction,
    // and so is a read of CNTVCT_EL0 where the kernel keeps it from user code.
    if (!counter_readable()) {
        printf("Problem with processor: " COUNTER_MISSING ", %s not measured\n", generatorName);
        return 1;
    }
    FILE *fp = fopen(dataFileName, "ab+");
    if (fp == nullptr) {
        printf("Problem with %s file\n", dataFileName);
        return 1;
    }
    int result = 0;
    uint64_t time[RUN_LENGTH];
    LARGE_INTEGER frequency;
    LARGE_INTEGER t1;
    LARGE_INTEGER t2;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&t1);
    for (int i = 0; i < static_cast<int>(RUN_LENGTH); i++) {
        const uint64_t tick = cpucyclesS();
        const int ret = generate(pbdata, static_cast<int>(BUFFER_LENGTH));
        time[i] = cpucyclesE() - tick;
        if (ret != 1) {
            printf("%s Failed--> %d. cycle\n", generatorName, i);
            result = 1;
        }
        store_Data(fp, pbdata, dataFileName);
    }
    QueryPerformanceCounter(&t2);
    const double elapsedTime = elapsed_seconds(t1, t2, frequency);
    store_Time_Data(label, time, RUN_LENGTH, timeFile, elapsedTime);
    // store_Data has reported every failed append already.
    if (ferror(fp)) {
        result = 1;
    }
    if (fclose(fp) != 0) {
        printf("Problem with %s file\n", dataFileName);
        result = 1;
    }
    return result;
}

int rand_bytes_API(FILE *timeFile, BYTE *pbdata)
{
    return benchmark_run<RAND_bytes>(timeFile, pbdata, "RAND_bytes", PUBLIC_DATA_FILE_NAME,
                                     PUBLIC_LABEL);
}

int rand_priv_bytes_API(FILE *timeFile, BYTE *pbdata)
{
    return benchmark_run<RAND_priv_bytes>(timeFile, pbdata, "RAND_priv_bytes",
                                          PRIVATE_DATA_FILE_NAME, PRIVATE_LABEL);
}
