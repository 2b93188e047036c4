// The choice between the portable post-quantum code and the code written for
// the vector units (AVX2 with BMI2). The vector code is compiled with function
// and file target attributes so that the library as a whole stays baseline
// x86-64; it runs only where the processor reports those extensions.
#pragma once

namespace qv::pq {

// True when the vector code may run: the processor has AVX2 and BMI2, and the
// portable path has not been forced.
bool vector_path() noexcept;

// Forces the portable path (true) or returns to the processor's choice
// (false). For tests and benchmarks, which compare the two paths; not a
// setting the program reads from anywhere.
void force_portable(bool on) noexcept;

}  // namespace qv::pq
