// Writes the golden token ids that tests/llm/tokenizer_test.cpp checks the byte-pair tokenizer
// against, made by OpenAI's reference tokenizer: the npm package tiktoken@1.0.22 (Rust
// compiled to WebAssembly), installed outside the repository:
//
//   mkdir -p /tmp/tiktoken-ref && cd /tmp/tiktoken-ref && npm install tiktoken@1.0.22
//   TIKTOKEN_MODULES=/tmp/tiktoken-ref/node_modules node tools/tokenizer/make_goldens.js
//
// It (1) writes the generated corpus files (long runs of blanks, long lines without blanks)
// into tests/llm/data/tokenizer/corpus/, (2) encodes every corpus file with o200k_base and
// cl100k_base (encode_ordinary: special-token strings are ordinary text) into golden.json,
// and (3) records count and hash of the ids of the code-point sweep, a text too large to
// commit that the test builds the same way (see sweepChunks below).
"use strict";
const fs = require("fs");
const path = require("path");

const modules = process.env.TIKTOKEN_MODULES || "/tmp/tiktoken-ref/node_modules";
const tiktoken = require(path.join(modules, "tiktoken"));
const dataDir = path.join(__dirname, "..", "..", "tests", "llm", "data", "tokenizer");
const corpusDir = path.join(dataDir, "corpus");
const ENCODINGS = ["o200k_base", "cl100k_base"];

// A small seeded generator, so the generated files come out the same on every run.
function mulberry32(seed) {
  return function () {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function writeGeneratedCorpus() {
  const random = mulberry32(20240611);
  const pick = (alphabet) => alphabet[Math.floor(random() * alphabet.length)];

  // Runs of blanks and line ends of many lengths and mixtures, between short words.
  const blanks = [" ", "\t", "\n", "\r\n", "\r", "\u00a0", "\u3000", "\v", "\f"];
  let ws = "";
  for (let i = 0; i < 400; ++i) {
    const run = Math.floor(random() * random() * 40) + 1;
    for (let j = 0; j < run; ++j) ws += random() < 0.6 ? " " : pick(blanks);
    ws += pick(["word", "x", "Foo", "42", "!", "(", "über", "// c", "'s", "中文", "-", "/path"]);
  }
  ws += " ".repeat(300) + "\n".repeat(50) + "\t".repeat(20) + " \n \n \n" + "   ";
  fs.writeFileSync(path.join(corpusDir, "whitespace.txt"), ws);

  // Long lines without a blank: letters, base64, digits, minified code, a CJK run.
  const lower = "abcdefghijklmnopqrstuvwxyz";
  const b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  let lines = "";
  for (let i = 0; i < 6000; ++i) lines += pick(lower);
  lines += "\n";
  for (let i = 0; i < 4000; ++i) lines += pick(b64);
  lines += "\n";
  for (let i = 0; i < 1500; ++i) lines += pick("0123456789");
  lines += "\n";
  const minified = ["var", "a=", "function(b){return", "b*2}", ";if(", "x<y", "){", "}else{", "0x1F", "!==", "null"];
  for (let i = 0; i < 500; ++i) lines += pick(minified);
  lines += "\n";
  for (let i = 0; i < 800; ++i) lines += String.fromCodePoint(0x4e00 + Math.floor(random() * 2000));
  lines += "\n" + "a".repeat(3000) + "\n" + "=".repeat(1000) + "\n";
  fs.writeFileSync(path.join(corpusDir, "long_lines.txt"), lines);
}

// The code-point sweep: every code point below U+40000 and the tags block, each in a few
// contexts that tell its class apart, cut into chunks of 4096 code points encoded one by one.
function* sweepChunks() {
  const ranges = [[0x0, 0xd800], [0xe000, 0x40000], [0xe0000, 0xe1000]];
  let chunk = "";
  let inChunk = 0;
  for (const [first, end] of ranges) {
    for (let cp = first; cp < end; ++cp) {
      const c = String.fromCodePoint(cp);
      chunk += `x${c}y ${c}Z${c}z 1${c}2 A${c}'S${c}\n`;
      if (cp % 64 === 0) chunk += `${c}${c} \t${c}\r\n`;
      if (++inChunk === 4096) {
        yield chunk;
        chunk = "";
        inChunk = 0;
      }
    }
  }
  if (chunk) yield chunk;
}

// FNV-1a over the ids, one id per step, in 64 bits.
function fnv1a(hash, ids) {
  const prime = 0x100000001b3n;
  const mask = (1n << 64n) - 1n;
  for (const id of ids) hash = ((hash ^ BigInt(id)) * prime) & mask;
  return hash;
}

function main() {
  writeGeneratedCorpus();
  const files = fs.readdirSync(corpusDir).filter((f) => f.endsWith(".txt")).sort();
  const golden = { reference: "tiktoken@1.0.22 encode_ordinary", encodings: {}, sweep: {} };
  for (const name of ENCODINGS) {
    const encoding = tiktoken.get_encoding(name);
    golden.encodings[name] = {};
    for (const file of files) {
      const text = fs.readFileSync(path.join(corpusDir, file), "utf8");
      golden.encodings[name][file] = Array.from(encoding.encode_ordinary(text));
    }
    let hash = 0xcbf29ce484222325n;
    let count = 0;
    for (const chunk of sweepChunks()) {
      const ids = encoding.encode_ordinary(chunk);
      hash = fnv1a(hash, ids);
      count += ids.length;
    }
    golden.sweep[name] = { tokens: count, fnv1a64: hash.toString(16).padStart(16, "0") };
    encoding.free();
  }
  // One line per file keeps the file small and its diffs readable.
  let out = "{\n";
  out += `  "reference": ${JSON.stringify(golden.reference)},\n`;
  out += `  "sweep": ${JSON.stringify(golden.sweep)},\n`;
  out += `  "encodings": {\n`;
  out += ENCODINGS.map((name) => {
    const entries = files.map((f) => `      ${JSON.stringify(f)}: ${JSON.stringify(golden.encodings[name][f])}`);
    return `    ${JSON.stringify(name)}: {\n${entries.join(",\n")}\n    }`;
  }).join(",\n");
  out += "\n  }\n}\n";
  fs.writeFileSync(path.join(dataDir, "golden.json"), out);
  console.log(`wrote ${files.length} files x ${ENCODINGS.length} encodings to ${path.join(dataDir, "golden.json")}`);
}

main();
