// A program that leaks on purpose: under AddressSanitizer with leaks detected, it must fail
// with LeakSanitizer's report. The test that runs it fails if a leak can go unseen in the
// sanitizer leg (detect_leaks turned off, or LeakSanitizer unable to run there).
#include <cstdio>
#include <cstdlib>

void *volatile kept = nullptr;

int main() {
    kept = std::malloc(77);
    kept = nullptr;
    std::printf("leak probe: 77 bytes left unfreed\n");
    return 0;
}
