// The facts about this machine and its libcrypto that cost time to learn, as one JSON object on
// standard output, for the report's facts beside every time file: the version and path of the
// libcrypto that the program beside this helper loads (both link it the same way), the
// time-stamp counter's rate, one CPUID's cost in ticks, and the hypervisor's CPUID signature;
// then what bounds the figures: the counter's step, the processor's family and model, whether
// LFENCE waits for earlier instructions, and what a CPUID adds to the call right after it; then
// what a sample holds in a start, where each 16 KiB call follows the append of the one before:
// what the program's CPUID fences add to it against the twin's LFENCE (what the program's MEDIAN
// holds beyond the twin's), and what the append adds to the call after it (what the twin's
// MEDIAN holds beyond the call measured alone). On
// aarch64, where there is no CPUID and no LFENCE, the counter is CNTVCT_EL0: its rate as
// CNTFRQ_EL0 gives it and its step, under keys of their own (the processor's identity is in
// /proc/cpuinfo, which the report reads). On both, whether a hardware instruction counter can be
// opened here, or why not: where it cannot, a count of instructions can only be valgrind's.
// It runs before the starts, never during one: the program itself learns nothing of this.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "tick_rate.h"

namespace {

// Enough for a steady median; a trapped CPUID costs up to about 20 µs, so this stays well under
// a second even under a hypervisor.
constexpr int CPUID_SAMPLES = 301;
// Enough readings that a counter which counts every tick shows two differences without a common
// factor many times over; a few milliseconds.
constexpr int STEP_READINGS = 100000;
// Enough pairs for a steady median of each kind; 2,000 trapped CPUIDs cost some 12 ms where each
// costs 6 µs.
constexpr int AFTER_EFFECT_PAIRS = 2000;
// A small request, so that the call's own cost and its spread stay small beside the after-effect.
constexpr int AFTER_EFFECT_BYTES = 32;
// The program's own calls, for what a sample holds in a start: 16 KiB, in blocks of a start's
// length, three blocks of each kind of call (some 10,000 calls' time, tens of milliseconds
// under a hypervisor whose CPUID traps).
constexpr int START_CALL_BYTES = 16384;
constexpr int START_CONTEXT_CALLS = 128;
constexpr int START_CONTEXT_BLOCKS = 8;
// The vendor-specific leaf that says whether LFENCE is always dispatch serialising (AMD).
constexpr unsigned int AMD_FEATURES_LEAF = 0x80000021u;

// The JSON string of text, or null for none.
std::string json_string(const char *text)
{
    if (text == nullptr) {
        return "null";
    }
    std::string out = "\"";
    for (const char *c = text; *c != '\0'; c++) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += *c;
        } else if (byte < 0x20) {
            const char *hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += *c;
        }
    }
    return out + "\"";
}

// The JSON number, or null for none.
std::string json_number(std::optional<uint64_t> value)
{
    return value ? std::to_string(*value) : "null";
}

// "OpenSSL 3.0.17 1 Jul 2025" gives "3.0.17"; any other form is kept whole.
std::string version_of(const char *text)
{
    std::string whole = text;
    const std::string prefix = "OpenSSL ";
    if (whole.rfind(prefix, 0) != 0) {
        return whole;
    }
    const std::string rest = whole.substr(prefix.size());
    return rest.substr(0, rest.find(' '));
}

// Where the library that holds OpenSSL_version was loaded from; null if the loader cannot say.
const char *libcrypto_path(Dl_info &info)
{
    // dladdr takes a data pointer; the function's address is what names its library.
    void *symbol = reinterpret_cast<void *>(&OpenSSL_version);
    return dladdr(symbol, &info) != 0 ? info.dli_fname : nullptr;
}

#if defined(__x86_64__)
// The stamp pair around what is timed: LFENCE keeps the first reading after what came before,
// RDTSCP waits for what came between.
inline uint64_t opening_stamp()
{
    _mm_lfence();
    const uint64_t ticks = __rdtsc();
    _mm_lfence();
    return ticks;
}

inline uint64_t closing_stamp()
{
    unsigned int processor;
    const uint64_t ticks = __rdtscp(&processor);
    _mm_lfence();
    return ticks;
}

uint64_t median_of(std::vector<uint64_t> &samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// One CPUID's median cost in ticks, the empty stamp pair's median taken off (0 if it is not
// above it).
uint64_t cpuid_ticks()
{
    std::vector<uint64_t> timed(CPUID_SAMPLES);
    std::vector<uint64_t> empty(CPUID_SAMPLES);
    for (int sample = 0; sample < CPUID_SAMPLES; sample++) {
        unsigned int eax;
        unsigned int ebx;
        unsigned int ecx;
        unsigned int edx;
        const uint64_t before = opening_stamp();
        __cpuid(0, eax, ebx, ecx, edx);
        timed[sample] = closing_stamp() - before;
        const uint64_t emptyBefore = opening_stamp();
        empty[sample] = closing_stamp() - emptyBefore;
    }
    const uint64_t cost = median_of(timed);
    const uint64_t stamps = median_of(empty);
    return cost > stamps ? cost - stamps : 0;
}

// The hypervisor's signature in CPUID leaf 0x40000000 (KVMKVMKVM, Microsoft Hv, VMwareVMware,
// ...), or null where leaf 1 says no hypervisor is present (bit 31 of ECX).
std::string hypervisor_signature()
{
    unsigned int eax;
    unsigned int ebx;
    unsigned int ecx;
    unsigned int edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || ((ecx >> 31) & 1u) == 0) {
        return "null";
    }
    __cpuid(0x40000000u, eax, ebx, ecx, edx);
    char signature[13] = {};
    std::memcpy(signature, &ebx, 4);
    std::memcpy(signature + 4, &ecx, 4);
    std::memcpy(signature + 8, &edx, 4);
    // Signatures are padded with NULs or spaces; a non-printable byte would say nothing.
    std::string text;
    for (const char c : signature) {
        if (c >= 0x20 && c < 0x7f) {
            text += c;
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return json_string(text.c_str());
}

// Leaf 1's EAX, which holds the family and model; none where the processor lacks the leaf.
std::optional<unsigned int> signature_eax()
{
    unsigned int eax;
    unsigned int ebx;
    unsigned int ecx;
    unsigned int edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return std::nullopt;
    }
    return eax;
}

// The family as the vendors' manuals combine it: the extended family counts only where the base
// family is 0xF, which is how families above 15 (AMD's 0x17, 0x19, ...) are written.
std::optional<uint64_t> cpu_family(std::optional<unsigned int> eax)
{
    if (!eax) {
        return std::nullopt;
    }
    const unsigned int base = (*eax >> 8) & 0xfu;
    return base == 0xfu ? base + ((*eax >> 20) & 0xffu) : base;
}

// The model likewise: the extended model is its high nibble where the base family is 6 (Intel)
// or 0xF (AMD's later families), and nothing before those families had one.
std::optional<uint64_t> cpu_model(std::optional<unsigned int> eax)
{
    if (!eax) {
        return std::nullopt;
    }
    const unsigned int base = (*eax >> 8) & 0xfu;
    const unsigned int model = (*eax >> 4) & 0xfu;
    return base == 6u || base == 0xfu ? model + (((*eax >> 16) & 0xfu) << 4) : model;
}

// The vendor's name from leaf 0, "GenuineIntel", "AuthenticAMD", ...
std::string cpu_vendor()
{
    unsigned int eax;
    unsigned int ebx;
    unsigned int ecx;
    unsigned int edx;
    __cpuid(0, eax, ebx, ecx, edx);
    char vendor[13] = {};
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    return vendor;
}

// Whether LFENCE waits for every earlier instruction before a later one starts, which is what
// makes the twin's stamps exclude earlier work: true on Intel, where the architecture says so;
// on AMD (and Hygon, its licensee) what leaf 0x80000021's EAX bit 2 says where the processor
// has that leaf. Older AMD families lack it; Linux makes LFENCE serialising there through an MSR
// that a guest cannot read, and says so in no flag of /proc/cpuinfo, so null: not known.
std::string lfence_serialising()
{
    const std::string vendor = cpu_vendor();
    if (vendor == "GenuineIntel") {
        return "true";
    }
    if (vendor != "AuthenticAMD" && vendor != "HygonGenuine") {
        return "null";
    }
    // GCC's cpuid.h returns the highest leaf unsigned, Clang's signed.
    if (static_cast<unsigned int>(__get_cpuid_max(0x80000000u, nullptr)) < AMD_FEATURES_LEAF) {
        return "null";
    }
    unsigned int eax;
    unsigned int ebx;
    unsigned int ecx;
    unsigned int edx;
    __cpuid(AMD_FEATURES_LEAF, eax, ebx, ecx, edx);
    return ((eax >> 2) & 1u) != 0 ? "true" : "false";
}

// One small call between the stamps, a CPUID just before the opening stamp or not; none if the
// generator failed.
std::optional<uint64_t> small_call_ticks(bool afterCpuid)
{
    unsigned char buffer[AFTER_EFFECT_BYTES];
    if (afterCpuid) {
        unsigned int eax;
        unsigned int ebx;
        unsigned int ecx;
        unsigned int edx;
        __cpuid(0, eax, ebx, ecx, edx);
    }
    const uint64_t before = opening_stamp();
    const int status = RAND_bytes(buffer, AFTER_EFFECT_BYTES);
    const uint64_t ticks = closing_stamp() - before;
    return status == 1 ? std::optional<uint64_t>(ticks) : std::nullopt;
}

// What a CPUID just before the opening stamp adds to the call after it, in ticks: the median of
// the calls after a CPUID less the median of those after none, the two taken in turns so that
// both see the same drift of the machine. The difference of the two medians, not the median of
// the pairs' differences, because a start's MEDIAN is a median of its calls: how far the median
// moves is what reaches the figures. Below zero it is noise about none, and 0, as cpuid_ticks
// is 0 where it is not above the empty stamps; null if the generator failed.
std::optional<uint64_t> cpuid_after_effect_ticks()
{
    // The first call sets up the generator, at a cost that is no part of any later call.
    if (!small_call_ticks(false)) {
        return std::nullopt;
    }
    std::vector<uint64_t> after;
    std::vector<uint64_t> without;
    after.reserve(AFTER_EFFECT_PAIRS);
    without.reserve(AFTER_EFFECT_PAIRS);
    for (int pair = 0; pair < AFTER_EFFECT_PAIRS; pair++) {
        // Which comes first alternates, so that neither set is always the one that follows the
        // other's CPUID.
        for (const bool afterCpuid : {pair % 2 == 0, pair % 2 != 0}) {
            const std::optional<uint64_t> ticks = small_call_ticks(afterCpuid);
            if (!ticks) {
                return std::nullopt;
            }
            (afterCpuid ? after : without).push_back(*ticks);
        }
    }
    const uint64_t slower = median_of(after);
    const uint64_t plain = median_of(without);
    return slower > plain ? slower - plain : 0;
}

// The program's own stamps, CPUID before the opening reading and after the closing one, and the
// twin's, LFENCE before the opening reading and after the closing one: each a function of its own
// as theirs are, so that what lies inside a sample is what lies inside theirs.
[[gnu::noinline]] uint64_t twin_opening_stamp()
{
    _mm_lfence();
    return __rdtsc();
}

[[gnu::noinline]] uint64_t twin_closing_stamp()
{
    unsigned int processor;
    const uint64_t ticks = __rdtscp(&processor);
    _mm_lfence();
    return ticks;
}

[[gnu::noinline]] uint64_t cpuid_opening_stamp()
{
    unsigned int eax;
    unsigned int ebx;
    unsigned int ecx;
    unsigned int edx;
    __cpuid(0, eax, ebx, ecx, edx);
    return __rdtsc();
}

[[gnu::noinline]] uint64_t cpuid_closing_stamp()
{
    unsigned int processor;
    const uint64_t ticks = __rdtscp(&processor);
    unsigned int eax;
    unsigned int ebx;
    unsigned int ecx;
    unsigned int edx;
    __cpuid(0, eax, ebx, ecx, edx);
    return ticks;
}

// How a call of the program's own size is timed in start_context_ticks.
enum class Context {
    cpuid_append,  // the program: CPUID stamps, the call's buffer appended after it
    lfence_append, // the twin: LFENCE stamps, appended likewise
    lfence_alone,  // LFENCE stamps, no append: the call's own cost
};
constexpr int CONTEXTS = 3;

// A scratch file that grows by the appends as a start's data file grows, emptied between blocks
// so that it stays small; unlinked from the start, so that nothing is left whatever ends the
// probe.
struct ScratchFile {
    FILE *fp = std::tmpfile();
    ScratchFile() = default;
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
    ~ScratchFile()
    {
        if (fp != nullptr) {
            (void)std::fclose(fp);
        }
    }
    bool empty_it() const
    {
        return std::fflush(fp) == 0 && ftruncate(fileno(fp), 0) == 0 &&
               std::fseek(fp, 0, SEEK_SET) == 0;
    }
};

// The medians, in ticks, of 16 KiB calls in each Context, in the program's order: stamp, call,
// stamp, append. The contexts take turns in blocks, so that all see the same drift of the machine
// and each call but a block's first follows one of its own kind, as in a start; none if the
// generator, the scratch file or an append failed.
std::optional<std::vector<uint64_t>> start_context_ticks()
{
    ScratchFile file;
    if (file.fp == nullptr) {
        return std::nullopt;
    }
    std::vector<unsigned char> buffer(START_CALL_BYTES);
    std::vector<std::vector<uint64_t>> ticks(CONTEXTS);
    for (std::vector<uint64_t> &kind : ticks) {
        kind.reserve(static_cast<std::size_t>(START_CONTEXT_BLOCKS) * START_CONTEXT_CALLS);
    }
    for (int block = 0; block < START_CONTEXT_BLOCKS * CONTEXTS; block++) {
        const auto context = static_cast<Context>(block % CONTEXTS);
        const bool appends = context != Context::lfence_alone;
        if (!file.empty_it()) {
            return std::nullopt;
        }
        // A block's first call follows the other kind's; it is timed by none.
        for (int call = -1; call < START_CONTEXT_CALLS; call++) {
            const uint64_t before =
                context == Context::cpuid_append ? cpuid_opening_stamp() : twin_opening_stamp();
            const int status = RAND_bytes(buffer.data(), START_CALL_BYTES);
            const uint64_t after =
                context == Context::cpuid_append ? cpuid_closing_stamp() : twin_closing_stamp();
            if (status != 1) {
                return std::nullopt;
            }
            if (appends && std::fwrite(buffer.data(), 1, buffer.size(), file.fp) != buffer.size()) {
                return std::nullopt;
            }
            if (call >= 0) {
                ticks[static_cast<std::size_t>(context)].push_back(after - before);
            }
        }
    }
    std::vector<uint64_t> medians(ticks.size());
    std::transform(ticks.begin(), ticks.end(), medians.begin(), median_of);
    return medians;
}

// How far the first median lies above the second, 0 where it does not (noise about none, as in
// cpuid_after_effect_ticks).
uint64_t excess(uint64_t slower, uint64_t plain)
{
    return slower > plain ? slower - plain : 0;
}

#elif defined(__aarch64__)
// The generic timer's rate as the firmware set it in CNTFRQ_EL0, in MHz: the rate the counter
// ticks at, which the architecture gives rather than one to measure.
double cntfrq_mhz()
{
    uint64_t frequency;
    __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(frequency));
    return static_cast<double>(frequency) / 1e6;
}
#else
#error "the machine's facts need an x86-64 or aarch64 processor"
#endif

// The counter's step in ticks. Every difference of two readings is a whole number of steps, so
// the gcd of many differences is the step: 1 where the counter counts every tick, 27 on AMD EPYC
// guests whose counter moves every 10 ns. Two readings within one step differ by nothing and say
// nothing; a reading below the one before (another processor's counter) says nothing either.
// Null where the counter never moved.
std::optional<uint64_t> step_ticks(uint64_t (*fenced_reading)())
{
    // Read first, reckon after: a gcd between the readings would only space them further apart.
    std::vector<uint64_t> readings(STEP_READINGS);
    std::generate(readings.begin(), readings.end(), fenced_reading);
    uint64_t step = 0;
    for (std::size_t next = 1; next < readings.size(); next++) {
        if (readings[next] > readings[next - 1]) {
            step = std::gcd(step, readings[next] - readings[next - 1]);
        }
    }
    return step != 0 ? std::optional<uint64_t>(step) : std::nullopt;
}

// The names of the errors that perf_event_open gives where it refuses a counter, by what each
// says of the machine: ENOENT and EOPNOTSUPP, a kernel without hardware events (most guests,
// whose hypervisor exposes no performance counters); EACCES and EPERM, kernel.perf_event_paranoid
// or a seccomp filter; ENOSYS, a kernel without perf events at all.
const char *errno_name(int error)
{
    switch (error) {
    case ENOENT:
        return "ENOENT";
    case EOPNOTSUPP:
        return "EOPNOTSUPP";
    case EACCES:
        return "EACCES";
    case EPERM:
        return "EPERM";
    case ENOSYS:
        return "ENOSYS";
    case ENODEV:
        return "ENODEV";
    case EINVAL:
        return "EINVAL";
    case EBUSY:
        return "EBUSY";
    case EMFILE:
        return "EMFILE";
    default:
        return nullptr;
    }
}

// "readable" where this process can open and read a counter of its own retired instructions
// (user space only, which an unprivileged process may count under perf_event_paranoid 2), else
// the name of the error that refused it ("errno N" for one not named above).
std::string instruction_counter()
{
    perf_event_attr attributes{};
    attributes.type = PERF_TYPE_HARDWARE;
    attributes.size = sizeof(attributes);
    attributes.config = PERF_COUNT_HW_INSTRUCTIONS;
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
    const long descriptor = syscall(SYS_perf_event_open, &attributes, 0, -1, -1, 0UL);
    int error = errno;
    if (descriptor >= 0) {
        uint64_t count = 0;
        const ssize_t got = read(static_cast<int>(descriptor), &count, sizeof(count));
        error = errno;
        close(static_cast<int>(descriptor));
        if (got == static_cast<ssize_t>(sizeof(count))) {
            return json_string("readable");
        }
    }
    const char *name = errno_name(error);
    return json_string(name != nullptr ? name : ("errno " + std::to_string(error)).c_str());
}

} // namespace

int main()
{
    Dl_info info{};
    const char *path = libcrypto_path(info);
    const std::string version = version_of(OpenSSL_version(OPENSSL_VERSION));
#if defined(__x86_64__)
    const double mhz = measure_ticks_per_ns() * 1000;
    const uint64_t cpuid = cpuid_ticks();
    const std::optional<unsigned int> signature = signature_eax();
    const std::optional<std::vector<uint64_t>> inStart = start_context_ticks();
    std::optional<uint64_t> cpuidInStart;
    std::optional<uint64_t> appendInStart;
    if (inStart) {
        const auto median = [&](Context context) {
            return (*inStart)[static_cast<std::size_t>(context)];
        };
        cpuidInStart = excess(median(Context::cpuid_append), median(Context::lfence_append));
        appendInStart = excess(median(Context::lfence_append), median(Context::lfence_alone));
    }
    const int written = std::printf(
        "{\"libcrypto\": %s, \"libcrypto_text\": %s, \"libcrypto_path\": %s, \"tsc_mhz\": %.3f, "
        "\"cpuid_ticks\": %llu, \"hypervisor_signature\": %s, \"tsc_step_ticks\": %s, "
        "\"cpu_family\": %s, \"cpu_model\": %s, \"lfence_serialising\": %s, "
        "\"cpuid_after_effect_ticks\": %s, \"start_cpuid_effect_ticks\": %s, "
        "\"append_after_effect_ticks\": %s, \"instruction_counter\": %s}\n",
        json_string(version.c_str()).c_str(), json_string(OpenSSL_version(OPENSSL_VERSION)).c_str(),
        json_string(path).c_str(), mhz, static_cast<unsigned long long>(cpuid),
        hypervisor_signature().c_str(), json_number(step_ticks(opening_stamp)).c_str(),
        json_number(cpu_family(signature)).c_str(), json_number(cpu_model(signature)).c_str(),
        lfence_serialising().c_str(), json_number(cpuid_after_effect_ticks()).c_str(),
        json_number(cpuidInStart).c_str(), json_number(appendInStart).c_str(),
        instruction_counter().c_str());
#else
    const int written = std::printf(
        "{\"libcrypto\": %s, \"libcrypto_text\": %s, \"libcrypto_path\": %s, "
        "\"cntvct_mhz\": %.3f, \"cntvct_step_ticks\": %s, \"instruction_counter\": %s}\n",
        json_string(version.c_str()).c_str(), json_string(OpenSSL_version(OPENSSL_VERSION)).c_str(),
        json_string(path).c_str(), cntfrq_mhz(),
        json_number(step_ticks(fenced_counter_reading)).c_str(), instruction_counter().c_str());
#endif
    return written > 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
