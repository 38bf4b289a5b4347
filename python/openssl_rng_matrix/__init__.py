"""scripts/openssl-matrix and scripts/windows-check: the program against every supported
libcrypto, and the libcrypto builds from Debian's openssl source packages that both need."""
