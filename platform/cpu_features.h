// What an ARM CPU offers beyond its architecture's baseline, asked of the
// system: the fast paths chosen at start-up call these. x86 code asks the
// compiler's own CPU checks instead (__builtin_cpu_supports), which need no
// system call.
#ifndef PLATFORM_CPU_FEATURES_H_
#define PLATFORM_CPU_FEATURES_H_

// Advanced SIMD (NEON): part of every aarch64 CPU; on 32-bit ARM only where
// the system reports it. False on other CPUs.
bool CpuHasNeon();

// The 64x64-bit polynomial multiply (PMULL) of the aarch64 crypto extension.
// False on other CPUs.
bool CpuHasPmull();

#endif  // PLATFORM_CPU_FEATURES_H_
