// The calling convention generated code follows when it calls into C++ and is called from it.
// Everything that differs between System V (Linux) and Windows x64 lives here.
//
// Generated code keeps its state in registers that both conventions preserve across calls
// (rbx, rbp, r12-r15), uses only rax, rcx, rdx, r8-r11 and xmm0-xmm1 as scratch (volatile in
// both), so calls into C++ need no saving beyond what each convention asks of a caller.
#pragma once

#include <xbyak/xbyak.h>

namespace velloquin::wasm::jit {

struct Abi {
#if defined(_WIN32)
  // The first four integer arguments; rdi and rsi are callee-saved here, and the caller
  // reserves 32 bytes of shadow space above the return address.
  static constexpr Xbyak::Operand::Code kArgs[4] = {Xbyak::Operand::RCX, Xbyak::Operand::RDX,
                                                    Xbyak::Operand::R8, Xbyak::Operand::R9};
  static constexpr int kShadow = 32;
  static constexpr bool kSaveRdiRsi = true;
#else
  static constexpr Xbyak::Operand::Code kArgs[4] = {Xbyak::Operand::RDI, Xbyak::Operand::RSI,
                                                    Xbyak::Operand::RDX, Xbyak::Operand::RCX};
  static constexpr int kShadow = 0;
  static constexpr bool kSaveRdiRsi = false;
#endif
  static Xbyak::Reg64 arg(int i) { return Xbyak::Reg64(kArgs[i]); }
};

}  // namespace velloquin::wasm::jit
