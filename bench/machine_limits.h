#pragma once
// What this machine can do at most with a given number of threads, measured here and now: the peak
// fp32 FMA throughput of a core (a loop of enough independent FMAs in registers to keep every FMA pipe
// busy, at the vector width our kernels run at, over the CPU time it ran: others' load on the machine does
// not lower it) times the threads,
// and the memory bandwidth (a STREAM triad over arrays far larger than the caches, shared with whatever
// else runs). The inference benchmarks print their figures as fractions of these.
//
// Beside the peak, what the same loop holds over seconds on all the threads at once. On the virtual
// machines here a vCPU now and then stops for a tenth of a second, or runs at part speed for seconds,
// while the guest's CPU time counts on: the short rounds of the peak mostly miss that, a benchmark that
// runs for seconds meets it.
#include <string>

namespace pelmor::bench {

inline constexpr double heldSeconds = 2.0;

struct MachineLimits {
    int threads = 0;
    std::string vector;    // "avx512", "avx2" or "scalar"
    double gflops = 0;     // a core's peak times the threads
    double held = 0;       // the fraction of gflops the loop kept up over heldSeconds of wall time
    double gbPerSecond = 0; // triad, all threads together
};

// The benchmarks run at the CPU's widest vector width unless PELMOR_SIMD_CEILING names a narrower one
// ("avx2" or "scalar"): the AVX2 path's speed measured on an AVX-512 machine.
//
// Measured once per thread count and vector width, in a child process (the triad's arrays must not count towards the
// benchmark's own peak memory), with the calling thread's CPU affinity.
const MachineLimits& machineLimits(int threads);

// The 1-minute load average of the machine, from /proc/loadavg.
double loadAverage();

} // namespace pelmor::bench
