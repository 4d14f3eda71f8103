// Peak memory of a deeply nested Markdown answer: paragraphs inside one deep block quote,
// rendered, written to the output log and drawn at a terminal's width. Every line in the quote
// shares one prefix, so memory grows with the text, not with lines times depth.
//
//   build/bench/tui/nesting_memory [depth] [paragraphs]   (1000 1000 by default)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tui/output_log.h"

int main(int argc, char** argv) {
  const int depth = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int paragraphs = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::string quote(static_cast<std::size_t>(depth), '>');
  std::string markdown;
  for (int i = 0; i < paragraphs; ++i) {
    markdown += quote + " paragraph " + std::to_string(i) + "\n" + quote + "\n";
  }

  auto log = drovik::make_output_log();
  log->write_markdown(markdown);
  log->render_screen(100, 40);
  log->scroll_to_top();
  log->render_screen(100, 40);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("depth %d, paragraphs %d, input %zu bytes: peak resident memory %ld MB\n", depth, paragraphs,
              markdown.size(), usage.ru_maxrss / 1024);
}
