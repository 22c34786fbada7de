# The machine's own x86-64 build, with its tests run under qemu-user as an
# older CPU. qemu takes the CPU model from QEMU_CPU, which each test preset of
# x86-cpu-models sets, so one build is tested as several CPUs: the feature
# reader then runs where CPUID lacks the newer extensions and XGETBV is not
# allowed, and the dispatcher has to pick the variants such a CPU runs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(FILECODE_QEMU qemu-x86_64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${FILECODE_QEMU})
# As for the other CPUs under qemu (linux-cross.cmake), five times the time
# limits of the machine's own build (cmake/test_limits.cmake).
set(FILECODE_EMULATOR_TIME_FACTOR 5)
# How the tests give the tool its invocation name through qemu.
set(FILECODE_EMULATOR_ARGV0_OPTION -0)

# qemu warns on standard error about every feature of a model that it cannot
# emulate, and the process tests would see those lines as the tool's. So the
# Haswell model drops the ones it names (pcid, x2apic, tsc-deadline,
# invpcid), none of which the digests use. qemu 7.2 emulates neither SHA-NI
# nor VPCLMULQDQ: no model reports them, and either instruction ends a program
# with SIGILL, so those variants are tested only on real CPUs.
