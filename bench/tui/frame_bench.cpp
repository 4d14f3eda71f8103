// Frame time of the output log as it grows: one frame renders the log into a 100x40 screen.
// The log lays out only what is on screen, so 10,000 entries should cost about what 100 do.
//
//   build-*/bench/frame/frame_bench --benchmark_min_time=1s
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <ftxui/component/event.hpp>
#include <ftxui/screen/screen.hpp>

#include "tui/output_log.h"

namespace {

constexpr int kWidth = 100;
constexpr int kHeight = 40;

const char* const kMarkdown = R"(## Changes to `src/parser.cpp`

The parser now **keeps** the *original* spacing; see [the notes](https://example.com/notes).

- split the tokenizer from the reader
- add a `peek()` helper
  - used by the lookahead

```cpp
int main() {
  return run();
}
```

| File | Change |
|------|--------|
| parser.cpp | rewritten |
| lexer.cpp | new |
)";

// A log of `entries` entries: four plain lines (one long enough to wrap) for every Markdown one.
std::shared_ptr<drovik::OutputLog> make_log(int entries) {
  auto log = drovik::make_output_log();
  for (int i = 0; i < entries; ++i) {
    switch (i % 5) {
      case 0:
        log->write_markdown(kMarkdown);
        break;
      case 1:
        log->write_text("Summarising file " + std::to_string(i) + " of the project", "default");
        break;
      case 2:
        log->write_text(
            "A longer progress line that carries enough words to wrap at the width of the log, "
            "written as plain text with [brackets] that stay literal, number " +
                std::to_string(i),
            "yellow");
        break;
      case 3:
        log->write({{"Working directory: ", "default", ""}, {"/home/user/project", "green", ""}});
        break;
      default:
        log->write_text("\nTask completed", "green");
        break;
    }
  }
  return log;
}

void BM_FrameFollowingTheEnd(benchmark::State& state) {
  auto log = make_log(static_cast<int>(state.range(0)));
  ftxui::Screen screen(kWidth, kHeight);
  ftxui::Render(screen, log->Render());  // wraps what is on screen once, as the first frame would
  for (auto _ : state) {
    screen.Clear();
    ftxui::Render(screen, log->Render());
    benchmark::DoNotOptimize(screen.PixelAt(1, 1));
  }
}
BENCHMARK(BM_FrameFollowingTheEnd)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_FrameScrolledBack(benchmark::State& state) {
  auto log = make_log(static_cast<int>(state.range(0)));
  ftxui::Screen screen(kWidth, kHeight);
  ftxui::Render(screen, log->Render());
  for (int i = 0; i < 3; ++i) log->OnEvent(ftxui::Event::PageUp);
  ftxui::Render(screen, log->Render());
  for (auto _ : state) {
    screen.Clear();
    ftxui::Render(screen, log->Render());
    benchmark::DoNotOptimize(screen.PixelAt(1, 1));
  }
}
BENCHMARK(BM_FrameScrolledBack)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Writing one entry and showing it: the work a new line costs on a long log.
void BM_WriteAndFrame(benchmark::State& state) {
  auto log = make_log(static_cast<int>(state.range(0)));
  ftxui::Screen screen(kWidth, kHeight);
  ftxui::Render(screen, log->Render());
  int i = 0;
  for (auto _ : state) {
    log->write_text("progress line " + std::to_string(i++), "default");
    screen.Clear();
    ftxui::Render(screen, log->Render());
    benchmark::DoNotOptimize(screen.PixelAt(1, 1));
  }
}
BENCHMARK(BM_WriteAndFrame)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
