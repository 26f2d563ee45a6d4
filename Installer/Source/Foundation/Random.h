// The installer's process-wide pseudo-random numbers: the hexadecimal parts of temporary names (the
// conflict manager's "%s.%08x.temp", the writability probe folders). Not for anything secret.
#pragma once

#include <cstdint>

// A 32-bit number from two steps of the linear congruential generator x = x * 1103515245 + 12345
// (32-bit state): the high half of the first step's state gives the high 16 bits, the high half of the
// second step's state the low 16 bits. The state is process-wide and safe to use from any thread; it is
// seeded from the clock and the process id on first use.
uint32_t GenerateRandomNumber();

// Replaces the generator's state, so tests can pin the sequence.
void SetRandomNumberState(uint32_t state);
