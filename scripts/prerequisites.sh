# Sourced by the scripts: makes sure Debian packages are installed before a build.
# As root with apt-get, missing packages are installed; otherwise the script stops and names them.

require_packages() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        return 0 # not Debian: CMake names whatever is missing
    fi
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "Installing ${missing[*]}" >&2
        apt-get update -qq </dev/null >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" </dev/null >&2
    else
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
}

BUILD_PACKAGES=(g++ cmake ninja-build libssl-dev)
TEST_PACKAGES=(libgtest-dev rng-tools5 qemu-user gzip)
BENCH_PACKAGES=(libbenchmark-dev)
