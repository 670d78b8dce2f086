// Micro-benchmarks of the MCU link's text and frame handling, with the heap traffic each call
// causes (counted by replacing the global allocation functions).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>

#include "links/mcu_protocol.h"
#include "measurement/measure.h"

namespace {

// Running totals for the whole process; a benchmark's share is the difference between two
// readings.
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> allocated_bytes{0};

// Adds allocations per call and bytes per call to a benchmark's row.
class HeapCounter {
  public:
    // Takes the starting totals, so a benchmark creates its HeapCounter after its own setup and
    // just before the timed loop.
    explicit HeapCounter(benchmark::State& state)
        : state_(state), calls_(allocations.load()), bytes_(allocated_bytes.load()) {}
    // Runs when the benchmark function returns, after the loop has finished and the iteration
    // count is known.
    ~HeapCounter() {
        const auto per_call = benchmark::Counter::kAvgIterations;
        // kAvgIterations divides the difference by the iterations: 2000 allocations over 1000
        // iterations show as 2.
        state_.counters["allocs/op"] =
            benchmark::Counter(static_cast<double>(allocations.load() - calls_), per_call);
        state_.counters["bytes/op"] =
            benchmark::Counter(static_cast<double>(allocated_bytes.load() - bytes_), per_call);
    }

  private:
    benchmark::State& state_;
    std::size_t calls_;
    std::size_t bytes_;
};

// Lines as the board sends them, and the odd ones the parser must also take.
constexpr std::string_view kReportLines[] = {
    "A429496729 D100\n",
    "A0 D0\r\n",
    "D-2147483648 A2147483647\n",
    "  A12345   D678  \n",
    "P................................................................ A1 D2\n",
    "garbage ~#%42\n",
};

void BM_ParseReportLine(benchmark::State& state) {
    const std::string_view line = kReportLines[state.range(0)];
    HeapCounter heap(state);
    for (auto _ : state) {
        ReportValues values = parse_report_line(line);
        // Makes the result count as used, so the compiler cannot drop the parse.
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
// DenseRange includes both ends, hence the - 1: six lines give arguments 0 to 5.
BENCHMARK(BM_ParseReportLine)->DenseRange(0, std::size(kReportLines) - 1);

void BM_ReportNumber(benchmark::State& state) {
    HeapCounter heap(state);
    for (auto _ : state) {
        std::int32_t n = report_number("429496729");
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportNumber);

void BM_EncodeFrame(benchmark::State& state) {
    std::int32_t value = 0;
    HeapCounter heap(state);
    for (auto _ : state) {
        // The input changes on each pass (0, 1, 2 and so on), so the frame cannot be computed once
        // and reused.
        McuFrame frame = encode_frame(value++);
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFrame);

void BM_ReadingText(benchmark::State& state) {
    static constexpr char kAnswer[] = "+1.23456789E+00\n";
    char text[64];
    HeapCounter heap(state);
    for (auto _ : state) {
        // sizeof counts the terminating null, so 1 is taken off: the answer is passed as 16
        // characters, line feed included.
        reading_text(kAnswer, sizeof kAnswer - 1, VI_SUCCESS_TERM_CHAR, text, sizeof text);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadingText);

} // namespace

// Defined outside the unnamed namespace because a replacement must be a global function. Relaxed
// order is enough, as the totals do not guard other data.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here, so a request for 0
    // bytes asks for 1. The byte total still grows by 0.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Has to be free, since the replaced operator new takes its memory from malloc.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

BENCHMARK_MAIN();
