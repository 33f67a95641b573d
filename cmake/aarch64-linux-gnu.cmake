# Cross-compiling for 64-bit ARM Linux with Debian's GNU toolchain
# (g++-aarch64-linux-gnu), against an arm64 root file system that holds the
# target's C library, Python and NumPy headers:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DQUORVEL_TARGET_ROOT=DIR -DQUORVEL_PYTHONS=DIR/usr/bin/python3.11
#
# The target's interpreter is queried, and its programs run, under qemu-user
# (qemu-aarch64 -L DIR), which resolves the root's absolute paths inside DIR.
# .ci/aarch64.sh makes such a root and runs the comparison with x86-64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# the root reaches the compiler checks, which read this file again
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_TARGET_ROOT)
if(NOT QUORVEL_TARGET_ROOT OR NOT IS_DIRECTORY "${QUORVEL_TARGET_ROOT}/usr/include")
  message(FATAL_ERROR "quorvel: QUORVEL_TARGET_ROOT must name an arm64 root file system "
                      "with the C library's headers (got '${QUORVEL_TARGET_ROOT}')")
endif()
set(CMAKE_SYSROOT "${QUORVEL_TARGET_ROOT}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${QUORVEL_TARGET_ROOT}")

# programs (the interpreter named by its full path) from the host's view,
# libraries and headers from the root alone
set(CMAKE_FIND_ROOT_PATH "${QUORVEL_TARGET_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
