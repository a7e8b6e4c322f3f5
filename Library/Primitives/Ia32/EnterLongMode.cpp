// EnterLongModeAndCall, 32-bit build. Written as one assembly routine because it
// runs across the mode switch: the first half is 32-bit code, the second 64-bit.
//
// cdecl arguments: 4(%esp) PageTableBase, 8(%esp) EntryPoint, 12(%esp) Context.
// The far jump carries the absolute address of the 64-bit half, so the image's base
// relocations fix it up when the image is loaded elsewhere.
#include "../Primitives.h"

__asm__(
    "  .text\n"
    "  .globl _EnterLongModeAndCall\n"
    "_EnterLongModeAndCall:\n"
    "  movl 4(%esp), %eax\n"
    "  movl %eax, %cr3\n"                  // 1. page tables
    "  movl %cr4, %eax\n"
    "  orl $0x620, %eax\n"                 // 2. PAE | OSFXSR | OSXMMEXCPT
    "  movl %eax, %cr4\n"
    "  movl $0xC0000080, %ecx\n"           // 3. IA32_EFER.LME
    "  rdmsr\n"
    "  orl $0x100, %eax\n"
    "  wrmsr\n"
    "  movl 8(%esp), %ebx\n"               // keep EntryPoint and Context in registers
    "  movl 12(%esp), %esi\n"              // the 64-bit half can still read
    "  movl %cr0, %eax\n"
    "  orl $0x80000000, %eax\n"            // 4. paging on: long mode is active
    "  movl %eax, %cr0\n"
    "  jmp 1f\n"                           // 5. short jump, then far jump to 0x38
    "1:\n"
    "  ljmp $0x38, $2f\n"
    "  .code64\n"
    "2:\n"
    "  movl %ebx, %ebx\n"                  // 6. zero the upper halves we rely on
    "  movl %esi, %esi\n"
    "  xorl %eax, %eax\n"
    "  movw $0x30, %ax\n"
    "  movw %ax, %ds\n"
    "  movw %ax, %es\n"
    "  movw %ax, %ss\n"
    "  movl %esp, %esp\n"
    "  andq $-16, %rsp\n"
    "  movq %rsi, %rcx\n"                  // Context: first argument (Microsoft x64)
    "  movq %rsi, %rdi\n"                  // and for a System V entry point as well
    "  subq $32, %rsp\n"                   // the callee's register spill area
    "  callq *%rbx\n"
    "3:\n"                                 // the entry point must not return
    "  cli\n"
    "  hlt\n"
    "  jmp 3b\n"
    "  .code32\n");
