// Chunk checksums and password digests: our MD5 against OpenSSL's on the same buffers.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <vector>

#include "engine/keys/digest.h"

#include "bench/bench_main.h"

namespace {

// Times the library's MD5 and OpenSSL's on buffers of the same sizes and contents, so their
// figures can be compared size by size. Buffers are filled before the timed loop and stay out of
// the measurement.
void BM_HashBuffer(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    uint8_t out[16];
    for (auto _ : state) {
        hash_buffer(out, sizeof out, data.data(), data.size());
        // Marks the digest as used, so that the compiler cannot drop the work that produces it.
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSslMd5(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    uint8_t out[16];
    unsigned int n = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    // Total bytes over the run, from which the library works out throughput: 1000 iterations of
    // 2064 bytes count as 2064000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_HashBuffer)->Arg(64)->Arg(2064)->Arg(1 << 20);
BENCHMARK(BM_OpenSslMd5)->Arg(64)->Arg(2064)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) { return vmk_bench::run_benchmarks(argc, argv, "bench_digest"); }
