// Stamps as the aarch64 check must refuse them, for the test that it tells them apart from the
// program's: a start stamp whose reading nothing keeps ahead of the call, and an end stamp that
// calls out before its reading.
#include <cstdint>

[[gnu::noinline]] static uint64_t cpucyclesS()
{
    uint64_t ticks;
    __asm__ volatile("isb\n\t"
                     "mrs %0, cntvct_el0"
                     : "=r"(ticks));
    return ticks;
}

[[gnu::noinline]] static void elsewhere()
{
    __asm__ volatile("" ::: "memory");
}

[[gnu::noinline]] static uint64_t cpucyclesE()
{
    uint64_t ticks;
    elsewhere();
    __asm__ volatile("isb\n\t"
                     "mrs %0, cntvct_el0\n\t"
                     "isb"
                     : "=r"(ticks));
    return ticks;
}

int main()
{
    return static_cast<int>(cpucyclesE() - cpucyclesS() == 1);
}
