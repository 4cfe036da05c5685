# Sourced by scripts/run and scripts/test: installs the Debian packages the build needs (only
# those missing; through sudo when not root), then configures and builds a CMake preset.

kestrix_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

kestrix_packages=(
    cmake g++ make pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6
    libqcustomplot-dev libqcustomplot2.1-qt6
    libgl-dev libbenchmark-dev fonts-dejavu-core
    xvfb xauth
    clang-format-14
    openssl
    clang-14 libclang-rt-14-dev
)

kestrix_install_missing() {
    local missing=()
    local p
    for p in "${kestrix_packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# kestrix_build <preset>   (KESTRIX_JOBS: parallel jobs, default all processors)
kestrix_build() {
    local preset=$1
    cmake -S "$kestrix_root" --preset "$preset" >/dev/null \
        && cmake --build --preset "$preset" -j"${KESTRIX_JOBS:-$(nproc)}"
}
