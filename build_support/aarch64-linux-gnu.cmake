# Cross-building for AArch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); the programs it builds run under qemu-aarch64
# (qemu-user) with -L /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The processor models the kernel tests run on: without half-precision
# arithmetic (AT_HWCAP has neither FPHP nor ASIMDHP) and with it (both).
set(ZOR_EMULATED_CPUS cortex-a53 neoverse-n1)
