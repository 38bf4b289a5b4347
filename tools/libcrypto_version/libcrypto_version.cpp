// Prints the version that a libcrypto reports of itself, so that the matrix names every file and
// table by the library it really loaded, not by the directory it came from. Fails when the
// headers it was built against and the library it loads are of different versions.
#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

static_assert(OPENSSL_VERSION_NUMBER >= 0x10101000L, "libcrypto older than 1.1.1");

int main() {
    if (OpenSSL_version_num() != OPENSSL_VERSION_NUMBER) {
        std::printf("headers of %lx, library of %lx\n",
                    static_cast<unsigned long>(OPENSSL_VERSION_NUMBER),
                    static_cast<unsigned long>(OpenSSL_version_num()));
        return 1;
    }
    return std::puts(OpenSSL_version(OPENSSL_VERSION)) < 0 ? 1 : 0;
}
