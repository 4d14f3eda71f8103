// The summary refresh against a fake OpenAI service on loopback, over TLS with a self-signed
// certificate (made with the openssl program) given as the CA bundle.
//
//   refresh_bench --benchmark_filter=SlowService   2,000 small files, a fixed latency per
//                                                   request: wall time against the ideal
//                                                   (groups / workers x latency), and the TLS
//                                                   handshakes per refresh (full and resumed)
//   refresh_bench --benchmark_filter=Unchanged     20,000 files, nothing changed: the whole
//                                                   refresh, and its parts (store load,
//                                                   hashing and diff, clean-up, hand-over)
//   refresh_bench --benchmark_filter=PeakMemory    peak resident memory of a first refresh
//                                                   over 20,000 files (run it alone: the peak
//                                                   is the process's)
#include <sys/resource.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/env.h"
#include "base/logger.h"
#include "llm/tokens.h"
#include "silent_app.h"
#include "summaries/source_digests.h"
#include "summaries/summary_store.h"

namespace {

namespace fs = std::filesystem;
using drovik::Json;

using drovik::bench::SilentApp;

// A record of the size a real one has: a 200-word summary and a few functions.
Json record_for(const std::string& path) {
  Json functions = Json::array();
  for (int i = 0; i < 5; ++i)
    functions.push_back(Json{{"name", "function_" + std::to_string(i)}, {"summary", std::string(80, 'f')}});
  return Json{{"summary", std::string(1200, 's')},
              {"short_summary", std::string(120, 'h')},
              {"dependencies", Json::array({"src/a.h", "src/b.h"})},
              {"functions", functions},
              {"filepath", path}};
}

// A self-signed certificate for 127.0.0.1 and its key, in `dir`.
void make_certificate(const fs::path& dir) {
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

// The OpenAI chat completions endpoint over TLS, answering summary requests after `latency`.
class FakeOpenAi {
 public:
  FakeOpenAi(std::chrono::milliseconds latency, const fs::path& certificates)
      : latency_(latency), server_((certificates / "cert.pem").c_str(), (certificates / "key.pem").c_str()) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.set_tcp_nodelay(true);
    // Connections live as long as the client keeps them; only idleness ends them.
    server_.set_keep_alive_max_count(1'000'000);
    // cpp-httplib listens with a backlog of 5: many workers connecting at once would see
    // connects dropped by the kernel and retried a second later. Listening again with the
    // system's largest backlog is allowed and changes only the backlog.
    server_.set_socket_options([this](socket_t socket) {
      httplib::default_socket_options(socket);
      listening_ = socket;
    });
    server_.Post("/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
      std::this_thread::sleep_for(latency_);
      ++requests;
      // Answers are spliced from ready text, so the fake's own work stays small next to the
      // client's, with which it shares the machine.
      const std::string& prompt = request.body;
      static const std::string tail = record_for("").dump().substr(0, record_for("").dump().size() - 3);
      std::string content;
      if (prompt.find("\"name\":\"Summaries\"") != std::string::npos) {
        content = "{\"summaries\":[";
        const std::string header = "FILE CONTENTS\\n=============\\n\\n";
        std::size_t at = prompt.find(header) + header.size();
        bool first = true;
        while (at < prompt.size()) {
          std::size_t fence = prompt.find("\\n```\\n", at);
          if (fence == std::string::npos) break;
          if (!first) content += ",";
          first = false;
          content += tail + Json(prompt.substr(at, fence - at)).dump() + "}";
          std::size_t next = prompt.find("\\n```\\n\\n", fence + 7);
          if (next == std::string::npos) break;
          at = next + 9;
        }
        content += "]}";
      } else {
        Json answer = record_for("x");
        answer.erase("filepath");
        content = answer.dump();
      }
      std::string reply =
          "{\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":" + Json(content).dump() +
          "},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":100}}";
      // A type the server does not compress: its brotli coder would be the bottleneck.
      response.set_content(reply, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ::listen(listening_, SOMAXCONN);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeOpenAi() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> requests{0};
  /// TLS handshakes the server completed so far, and how many of them resumed a session.
  long handshakes() const { return SSL_CTX_sess_accept_good(server_.ssl_context()); }
  long resumed() const { return SSL_CTX_sess_hits(server_.ssl_context()); }

 private:
  std::chrono::milliseconds latency_;
  httplib::SSLServer server_;
  socket_t listening_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

// A project of `count` small files in directories of 100, its tree and the application.
struct Project {
  fs::path root;
  fs::path certificates;
  SilentApp app;
  std::unique_ptr<FakeOpenAi> service;

  Project(int count, std::chrono::milliseconds latency) {
    char pattern[] = "/tmp/drovik-refresh-bench-XXXXXX";
    root = mkdtemp(pattern);
    fs::current_path(root);
    Json tree{{"name", ""}, {"type", "directory"}, {"children", Json::array()}};
    for (int d = 0; d * 100 < count; ++d) {
      std::string dir = "dir" + std::to_string(d);
      fs::create_directory(root / dir);
      Json children = Json::array();
      for (int f = 0; f < 100 && d * 100 + f < count; ++f) {
        std::string name = "file" + std::to_string(f) + ".py";
        std::ofstream(root / dir / name) << "def f" << f << "():\n    return " << d * 100 + f << "\n"
                                         << std::string(150, '#') << "\n";
        children.push_back(Json{{"name", name}, {"type", "file"}, {"mime", "text/x-python"}, {"tokens", 50}});
      }
      tree["children"].push_back(Json{{"name", dir}, {"type", "directory"}, {"children", children}});
    }
    app.project_root = root;
    app.codebase_structure = tree;
    drovik::set_app(&app);
    certificates = fs::path(root.string() + "-tls");
    fs::create_directories(certificates);
    make_certificate(certificates);
    service = std::make_unique<FakeOpenAi>(latency, certificates);
    setenv("OPENAI_API_KEY", "sk-bench", 1);
    drovik::Settings s = drovik::read_settings_from_environment();
    s.OPENAI_BASE_URL = service->url();
    s.CA_BUNDLE = (certificates / "cert.pem").string();
    if (const char* log = std::getenv("REFRESH_BENCH_LOG")) {
      s.LOG_FILE = log;
      drovik::replace_settings_for_testing(s);
      drovik::setup_logging("debug");
    }
    drovik::replace_settings_for_testing(s);
    // The tokenizer's tables load once per process (the scan at start-up loads them); keep
    // that out of the figures.
    drovik::count_tokens("warm up", "gpt-4o-mini");
  }
  ~Project() {
    drovik::set_app(nullptr);
    fs::current_path("/");
    fs::remove_all(root);
    fs::remove_all(certificates);
  }
  fs::path store() const { return drovik::summary_store_path(root); }
  void forget() { fs::remove_all(store().parent_path()); }
};

drovik::DigestConfig bench_config(std::size_t workers) {
  drovik::DigestConfig config;
  config.max_workers = workers;
  config.max_retries = 1;
  return config;
}

void SlowService(benchmark::State& state) {
  const auto latency = std::chrono::milliseconds(state.range(0));
  const auto workers = static_cast<std::size_t>(state.range(1));
  Project project(2000, latency);
  drovik::DigestConfig config = bench_config(workers);
  double groups = 0;
  double handshakes = 0, resumed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    project.forget();
    int before = project.service->requests;
    long handshakes_before = project.service->handshakes();
    long resumed_before = project.service->resumed();
    state.ResumeTiming();
    drovik::source_digests(project.app, config);
    groups = project.service->requests - before;
    handshakes += project.service->handshakes() - handshakes_before;
    resumed += project.service->resumed() - resumed_before;
  }
  const double ideal = groups / workers * latency.count() / 1000.0;
  // Per refresh: every handshake, and those that resumed an earlier session.
  state.counters["handshakes"] = benchmark::Counter(handshakes, benchmark::Counter::kAvgIterations);
  state.counters["resumed"] = benchmark::Counter(resumed, benchmark::Counter::kAvgIterations);
  state.counters["groups"] = groups;
  state.counters["ideal_s"] = ideal;
  state.counters["latency_ms"] = static_cast<double>(latency.count());
  state.counters["workers"] = static_cast<double>(workers);
}
BENCHMARK(SlowService)
    ->Args({0, 1})
    ->Args({0, 8})
    ->Args({50, 8})
    ->Args({200, 8})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void Unchanged(benchmark::State& state) {
  Project project(20000, std::chrono::milliseconds(0));
  drovik::DigestConfig config = bench_config(8);
  drovik::source_digests(project.app, config);  // the first refresh builds the store
  double load_s = 0, hash_s = 0, keys_s = 0, copy_s = 0;
  for (auto _ : state) {
    drovik::SummaryMap map = drovik::source_digests(project.app, config);
    if (map.size() != 20000) state.SkipWithError("the refresh lost entries");
    state.PauseTiming();
    auto t0 = std::chrono::steady_clock::now();
    drovik::SummaryMap loaded = drovik::load_codebase_summaries(project.store());
    auto t1 = std::chrono::steady_clock::now();
    auto pending = drovik::get_files_to_summarise(project.app, loaded);
    auto t2 = std::chrono::steady_clock::now();
    if (!pending.empty()) state.SkipWithError("files counted as changed");
    std::vector<std::string> keys = drovik::SummaryStore(project.store(), drovik::SummaryStore::Mode::READ_ONLY).keys();
    auto t3 = std::chrono::steady_clock::now();
    drovik::SummaryMap handed_over = loaded;
    auto t4 = std::chrono::steady_clock::now();
    load_s += std::chrono::duration<double>(t1 - t0).count();
    hash_s += std::chrono::duration<double>(t2 - t1).count();
    keys_s += std::chrono::duration<double>(t3 - t2).count();
    copy_s += std::chrono::duration<double>(t4 - t3).count();
    state.ResumeTiming();
  }
  state.counters["store_load_ms"] = benchmark::Counter(load_s * 1000, benchmark::Counter::kAvgIterations);
  state.counters["hashing_ms"] = benchmark::Counter(hash_s * 1000, benchmark::Counter::kAvgIterations);
  state.counters["cleanup_keys_ms"] = benchmark::Counter(keys_s * 1000, benchmark::Counter::kAvgIterations);
  state.counters["handover_copy_ms"] = benchmark::Counter(copy_s * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(Unchanged)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void PeakMemory(benchmark::State& state) {
  Project project(20000, std::chrono::milliseconds(0));
  drovik::DigestConfig config = bench_config(8);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    project.forget();
    drovik::source_digests(project.app, config);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["peak_rss_MiB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
  state.counters["rss_before_MiB"] = static_cast<double>(before.ru_maxrss) / 1024.0;
  state.counters["store_MiB"] = static_cast<double>(fs::file_size(project.store())) / (1024.0 * 1024.0);
}
BENCHMARK(PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
