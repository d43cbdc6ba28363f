#include <stdint.h>
extern int main(void);
extern uint32_t _estack, _sdata, _edata, _sidata, _sbss, _ebss;
static int semihost(int op, const void *arg) {
  register int r0 __asm__("r0") = op;
  register const void *r1 __asm__("r1") = arg;
  __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}
void pt_mcu_puts(const char *s) { semihost(0x04, s); }
void pt_mcu_exit(int code) {
  uint32_t args[2] = {0x20026, (uint32_t)code};
  semihost(0x20, args);
  for (;;) {}
}
void Reset_Handler(void) {
  uint32_t *s = &_sidata, *d = &_sdata;
  while (d < &_edata) *d++ = *s++;
  for (d = &_sbss; d < &_ebss;) *d++ = 0;
  pt_mcu_exit(main());
}
static void Fault(void) { pt_mcu_puts("fault\n"); pt_mcu_exit(2); }
__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
  (void (*)(void))&_estack, Reset_Handler, Fault, Fault, Fault, Fault, Fault};
