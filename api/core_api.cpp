#include "api/vantor_audio.h"

#include "dsp/aligned_allocator.h"

extern "C" {

VANTOR_API float* vantor_audio_aligned_malloc(size_t count) { return vantor::AlignedAllocatorBase::Allocate(count); }

VANTOR_API void vantor_audio_aligned_free(float* block) { vantor::AlignedAllocatorBase::Deallocate(block); }

}  // extern "C"
