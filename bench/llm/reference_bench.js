// The same measurement with OpenAI's Rust tokenizer, through the native build in the npm
// package @anysphere/tiktoken-node, for a side-by-side figure. Install it outside the
// repository and point REFERENCE_MODULES at its node_modules:
//
//   mkdir -p /tmp/tiktoken-native && cd /tmp/tiktoken-native && npm install @anysphere/tiktoken-node
//   REFERENCE_MODULES=/tmp/tiktoken-native/node_modules node reference_bench.js [--encoding cl100k_base] FILE...
const fs = require("fs");
const path = require("path");

const modules = process.env.REFERENCE_MODULES || "/tmp/tiktoken-native/node_modules";
const tiktoken = require(path.join(modules, "@anysphere/tiktoken-node"));

let encodingName = "o200k_base";
let repeat = 3;
const files = [];
const args = process.argv.slice(2);
for (let i = 0; i < args.length; ++i) {
  if (args[i] === "--encoding") encodingName = args[++i];
  else if (args[i] === "--repeat") repeat = Math.max(1, parseInt(args[++i], 10));
  else files.push(args[i]);
}
const encoding = { o200k_base: tiktoken.SupportedEncoding.O200k, cl100k_base: tiktoken.SupportedEncoding.Cl100k }[encodingName];
if (encoding === undefined || files.length === 0) {
  console.error("usage: node reference_bench.js [--encoding o200k_base|cl100k_base] [--repeat N] FILE...");
  process.exit(2);
}

(async () => {
  const tokenizer = tiktoken.getTokenizer();
  let started = process.hrtime.bigint();
  await tokenizer.exactNumTokensNoSpecialTokens("warm up", encoding);  // loads the tables
  const loadMs = Number(process.hrtime.bigint() - started) / 1e6;

  const texts = files.map((f) => fs.readFileSync(f, "utf8"));
  const bytes = files.reduce((sum, f) => sum + fs.statSync(f).size, 0);
  let best = Infinity;
  let tokens = 0;
  for (let round = 0; round < repeat; ++round) {
    started = process.hrtime.bigint();
    let roundTokens = 0;
    // One text at a time: the work runs on one worker thread, so this is single-threaded.
    for (const text of texts) roundTokens += await tokenizer.exactNumTokensNoSpecialTokens(text, encoding);
    best = Math.min(best, Number(process.hrtime.bigint() - started) / 1e9);
    tokens = roundTokens;
  }
  console.log(`encoding    ${encodingName} (reference)`);
  console.log(`load        ${loadMs.toFixed(1)} ms`);
  console.log(`files       ${files.length} (${(bytes / 1e6).toFixed(2)} MB)`);
  console.log(`tokens      ${tokens}`);
  console.log(`time        ${best.toFixed(3)} s (best of ${repeat})`);
  console.log(`throughput  ${(bytes / 1e6 / best).toFixed(2)} MB/s`);
})();
