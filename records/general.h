#ifndef TAVORIN_RECORDS_GENERAL_H
#define TAVORIN_RECORDS_GENERAL_H

// Reverses first..last (both included) in place, with progress text.
void reverse(char* first, char* last);
// value in base 2..16 into buffer (at least 33 bytes); empty text for other bases.
char* itoa(int value, char* buffer, int base);

#endif
