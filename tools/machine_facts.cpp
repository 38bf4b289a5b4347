// The facts about this machine and its libcrypto that cost time to learn, as one JSON object on
// standard output, for the report's facts beside every time file: the version and path of the
// libcrypto that the program beside this helper loads (both link it the same way), the
// time-stamp counter's rate, one CPUID's cost in ticks, and the hypervisor's CPUID signature.
// It runs before the starts, never during one: the program itself learns nothing of this.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <cpuid.h>
#include <dlfcn.h>
#include <x86intrin.h>

#include <openssl/crypto.h>

#include "tick_rate.h"

namespace {

// Enough for a steady median; a trapped CPUID costs up to about 20 µs, so this stays well under
// a second even under a hypervisor.
constexpr int CPUID_SAMPLES = 301;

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

} // namespace

int main()
{
    Dl_info info{};
    const char *path = libcrypto_path(info);
    const std::string version = version_of(OpenSSL_version(OPENSSL_VERSION));
    const double mhz = measure_ticks_per_ns() * 1000;
    const uint64_t cpuid = cpuid_ticks();
    const int written = std::printf(
        "{\"libcrypto\": %s, \"libcrypto_text\": %s, \"libcrypto_path\": %s, \"tsc_mhz\": %.3f, "
        "\"cpuid_ticks\": %llu, \"hypervisor_signature\": %s}\n",
        json_string(version.c_str()).c_str(), json_string(OpenSSL_version(OPENSSL_VERSION)).c_str(),
        json_string(path).c_str(), mhz, static_cast<unsigned long long>(cpuid),
        hypervisor_signature().c_str());
    return written > 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
