#pragma once

// The summary refresh: brings the summary store and the application's summary map up to date
// with the latest scan of the project.
//
//   SummaryMap map = source_digests(app);  // blocks for as long as its requests take
//
// One run: change detection lists the new and changed text files (their new checksums go
// into the run's own map at once), the files are grouped by token budget and asked for on a
// pool of SUMMARISER_MAX_WORKERS threads, every answer is stored as it arrives (one
// transaction per group) with a progress line in the output log, files no group answer
// covered are asked for one by one on a second pool, entries of files that left the tree
// are deleted, and the map is assigned to `app.codebase_summaries` and returned.
//
// Threads: runs on the caller's thread (a worker, never the UI thread), which alone touches
// the store, the run's map and `app`; pool threads only read files and make requests.
// Failures: raises std::runtime_error "Problem generating summaries: ..." with the cause
// nested; every group and file stored before the failure stays stored, and `app`'s map is
// left as it was. A run with files to summarise opens the store for writing before its first
// request, so a store this user cannot write ends it at once, the store's read_only()
// SummaryStoreError nested; a run with none only reads it. When `config.stop` is requested
// the run starts no further request, stores every answer that still arrives and ends with
// OperationCancelled.

#include <optional>
#include <string>
#include <vector>

#include "base/summary_map.h"
#include "summaries/summary_requests.h"

namespace drovik {

class App;

/// The SHA-256 (or another algorithm OpenSSL knows by `algorithm`) of the file's bytes as
/// lower-case hex; nothing when the algorithm is unknown (logged; the file is not opened) or
/// the file does not exist (logged). Other errors of reading throw std::system_error.
std::optional<std::string> gen_checksum(const std::string& file_path, const std::string& algorithm = "sha256");

/// The text files of `app.codebase_structure`, in tree order, that are new or changed against
/// `codebase_summaries`, whose entries get the new checksums (created when absent, `data`
/// kept). Only regular files whose real path lies under the project root are considered.
/// Throws std::runtime_error "Problem finding files to summarise: ..." (cause nested).
std::vector<PendingFile> get_files_to_summarise(const App& app, SummaryMap& codebase_summaries);

/// The refresh described above, with the settings' configuration and the application's stop
/// token (Ctrl+Q ends it), or with the given configuration.
SummaryMap source_digests(App& app);
SummaryMap source_digests(App& app, const DigestConfig& config);

}  // namespace drovik
