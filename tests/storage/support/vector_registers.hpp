// The vector registers as a call left them: for tests that kernels holding
// key-derived values in registers clear them before returning. With
// AVX-512F all 32 zmm registers; otherwise ymm0-15 (AVX), each in the low
// 32 bytes of its entry, the rest of the array zero.
#pragma once

#include <array>
#include <cstdint>

namespace viduvurar::testing_support {

using VectorRegisters = std::array<std::array<std::uint8_t, 64>, 32>;

// Runs call(arg), then stores zmm0-31 into `regs` right after it returns
// (no vector code runs in between: this function does none of its own).
__attribute__((target("avx512f"), noinline)) inline void zmm_registers_after(void (*call)(void*), void* arg,
                                                                               VectorRegisters& regs) {
  call(arg);
  asm volatile(
      "vmovdqu64 %%zmm0, 0*64(%0)\n\t vmovdqu64 %%zmm1, 1*64(%0)\n\t vmovdqu64 %%zmm2, 2*64(%0)\n\t"
      "vmovdqu64 %%zmm3, 3*64(%0)\n\t vmovdqu64 %%zmm4, 4*64(%0)\n\t vmovdqu64 %%zmm5, 5*64(%0)\n\t"
      "vmovdqu64 %%zmm6, 6*64(%0)\n\t vmovdqu64 %%zmm7, 7*64(%0)\n\t vmovdqu64 %%zmm8, 8*64(%0)\n\t"
      "vmovdqu64 %%zmm9, 9*64(%0)\n\t vmovdqu64 %%zmm10, 10*64(%0)\n\t vmovdqu64 %%zmm11, 11*64(%0)\n\t"
      "vmovdqu64 %%zmm12, 12*64(%0)\n\t vmovdqu64 %%zmm13, 13*64(%0)\n\t vmovdqu64 %%zmm14, 14*64(%0)\n\t"
      "vmovdqu64 %%zmm15, 15*64(%0)\n\t vmovdqu64 %%zmm16, 16*64(%0)\n\t vmovdqu64 %%zmm17, 17*64(%0)\n\t"
      "vmovdqu64 %%zmm18, 18*64(%0)\n\t vmovdqu64 %%zmm19, 19*64(%0)\n\t vmovdqu64 %%zmm20, 20*64(%0)\n\t"
      "vmovdqu64 %%zmm21, 21*64(%0)\n\t vmovdqu64 %%zmm22, 22*64(%0)\n\t vmovdqu64 %%zmm23, 23*64(%0)\n\t"
      "vmovdqu64 %%zmm24, 24*64(%0)\n\t vmovdqu64 %%zmm25, 25*64(%0)\n\t vmovdqu64 %%zmm26, 26*64(%0)\n\t"
      "vmovdqu64 %%zmm27, 27*64(%0)\n\t vmovdqu64 %%zmm28, 28*64(%0)\n\t vmovdqu64 %%zmm29, 29*64(%0)\n\t"
      "vmovdqu64 %%zmm30, 30*64(%0)\n\t vmovdqu64 %%zmm31, 31*64(%0)"
      :
      : "r"(regs.data())
      : "memory");
}

// Runs call(arg), then stores ymm0-15 into the first 16 entries of `regs`.
__attribute__((target("avx"), noinline)) inline void ymm_registers_after(void (*call)(void*), void* arg,
                                                                       VectorRegisters& regs) {
  call(arg);
  asm volatile(
      "vmovdqu %%ymm0, 0*64(%0)\n\t vmovdqu %%ymm1, 1*64(%0)\n\t vmovdqu %%ymm2, 2*64(%0)\n\t"
      "vmovdqu %%ymm3, 3*64(%0)\n\t vmovdqu %%ymm4, 4*64(%0)\n\t vmovdqu %%ymm5, 5*64(%0)\n\t"
      "vmovdqu %%ymm6, 6*64(%0)\n\t vmovdqu %%ymm7, 7*64(%0)\n\t vmovdqu %%ymm8, 8*64(%0)\n\t"
      "vmovdqu %%ymm9, 9*64(%0)\n\t vmovdqu %%ymm10, 10*64(%0)\n\t vmovdqu %%ymm11, 11*64(%0)\n\t"
      "vmovdqu %%ymm12, 12*64(%0)\n\t vmovdqu %%ymm13, 13*64(%0)\n\t vmovdqu %%ymm14, 14*64(%0)\n\t"
      "vmovdqu %%ymm15, 15*64(%0)"
      :
      : "r"(regs.data())
      : "memory");
}

inline void vector_registers_after(void (*call)(void*), void* arg, VectorRegisters& regs) {
  regs = {};
  if (__builtin_cpu_supports("avx512f")) {
    zmm_registers_after(call, arg, regs);
  } else {
    ymm_registers_after(call, arg, regs);
  }
}

}  // namespace viduvurar::testing_support
