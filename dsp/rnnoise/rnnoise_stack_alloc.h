/* Force-included into the two RNNoise sources that allocate scratch arrays per call.
 * Each such buffer is freed in the function that took it, so the stack serves the same purpose
 * without touching the heap on the audio thread. */
#ifndef VESK_RNNOISE_STACK_ALLOC_H
#define VESK_RNNOISE_STACK_ALLOC_H
#include <stdlib.h>
#include <alloca.h>
#define malloc(size) alloca(size)
#define free(ptr) ((void)(ptr))
#endif
