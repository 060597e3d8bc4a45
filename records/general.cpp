// Small text utilities: in-place reversal and integer to text.

#include "records/general.h"

#include <cstdlib>
#include <iostream>

// Turns integers into text by writing the digits last first and swapping them round with
// reverse(), which also prints to standard output.
void reverse(char* first, char* last) {
  std::cout << "reverse...";
  while (first < last) {
    const char c = *first;
    *first++ = *last;
    *last-- = c;
  }
  std::cout << " done\n";
}

char* itoa(int value, char* buffer, int base) {
  if (base < 2 || base > 16) {
    buffer[0] = '\0';
    return buffer;
  }
  static const char digits[] = "0123456789abcdef";
  char* p = buffer;
  int v = value;
  do {
    *p++ = digits[std::abs(v % base)];
    v /= base;
  } while (v != 0);
  // Only base 10 shows a sign: -255 in base 16 gives ff.
  if (base == 10 && value < 0) *p++ = '-';
  reverse(buffer, p - 1);
  *p = '\0';
  return buffer;
}
