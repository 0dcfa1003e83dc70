// Time of one password key derivation as a volume open pays it: PBKDF2-HMAC-SHA1 over the
// header's 128-byte salt at the iteration counts new volumes get (3000 to 6276), for the
// longest password key (56 bytes, Blowfish) and a 32-byte one; and the old 0x200 chain.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/header/password_chunks.h"
#include "engine/keys/password_quality.h"

#include "bench/bench_main.h"

namespace {

void BM_Pbkdf2(benchmark::State& state) {
    uint8_t salt[128];
    for (int i = 0; i < 128; ++i) salt[i] = static_cast<uint8_t>(i * 37);
    uint8_t out[56];
    const auto iterations = static_cast<uint32_t>(state.range(0));
    const auto length = static_cast<size_t>(state.range(1));
    for (auto _ : state) {
        PBKDF2(out, length, "correct horse battery", salt, sizeof salt, iterations);
        benchmark::DoNotOptimize(out);
    }
}

void BM_DeriveKey200(benchmark::State& state) {
    uint8_t out[56];
    for (auto _ : state) {
        derive_key_200(out, 56, "correct horse battery");
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_Pbkdf2)->Args({3000, 32})->Args({6276, 32})->Args({6276, 56})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveKey200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return vmk_bench::run_benchmarks(argc, argv, "bench_key_derivation"); }
