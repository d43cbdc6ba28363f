// What the CPU offers beyond its architecture's baseline: the one place
// that asks, for the fast paths chosen at start-up. Each is false on other
// CPUs.
#ifndef PTCORE_CPU_FEATURES_H_
#define PTCORE_CPU_FEATURES_H_

namespace ptcore {

// x86: 256-bit integer vectors.
bool CpuHasAvx2();

// x86: the carry-less multiply (PCLMULQDQ) and the SSE4.1 that the CRC-32
// code around it uses.
bool CpuHasPclmul();

// x86: the carry-less multiply on 256-bit vectors (VPCLMULQDQ) with AVX2,
// and the system saving the 256-bit registers across task switches.
bool CpuHasVpclmulAvx2();

// x86: VPCLMULQDQ on 512-bit vectors (AVX-512 F, VL and BW), and the
// system saving the AVX-512 state.
bool CpuHasVpclmulAvx512();

// ARM: Advanced SIMD (NEON), part of every aarch64 CPU; on 32-bit ARM only
// where the system reports it.
bool CpuHasNeon();

// aarch64: the 64x64-bit polynomial multiply (PMULL) of the crypto extension.
bool CpuHasPmull();

}  // namespace ptcore

#endif  // PTCORE_CPU_FEATURES_H_
