#pragma once

// Marks a hot byte loop written for the vectoriser: built once for AVX2 and once for the
// baseline instruction set, and the loader picks one at start-up (an ifunc). Sanitizer builds
// use one version: the ifunc resolver runs during relocation, before a sanitizer's runtime is
// ready, and ThreadSanitizer's instrumentation of it crashes the process at load.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define CORVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CORVANE_VECTOR_CLONES
#endif
