// Programs that link code built for fuzzing but are not the fuzzing driver
// (unit tests, benchmarks) still need the coverage hook; this weak no-op
// stands in, and the driver's strong definition replaces it.
extern "C" __attribute__((weak, no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {}
