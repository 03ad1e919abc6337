// Writes the expected o200k_base token counts (ordinary mode) of the
// reference package, tiktoken 1.0.22, for the tokenizer tests:
//   node scripts/o200k/make_fixtures.cjs          -> tests/tokenizer/data/o200k_counts.jsonl
//   node scripts/o200k/make_fixtures.cjs --long   -> tests/tokenizer/data/o200k_long_counts.jsonl
// One JSON object per line: {"text": T, "count": N}, or {"text": T,
// "repeat": R, "count": N} for T written R times in a row. The long set holds
// single pieces of 262,144 bytes; the reference merges them in quadratic
// time, so it takes several minutes.
'use strict';
const fs = require('fs');
const path = require('path');
const { loadReference } = require('./common.cjs');

const { Tiktoken, model } = loadReference();
const enc = new Tiktoken(model.bpe_ranks, model.special_tokens, model.pat_str);
const dataDir = path.join(__dirname, '..', '..', 'tests', 'tokenizer', 'data');

function count(text) {
  return enc.encode_ordinary(text).length;
}

// Deterministic xorshift32, so the fixture is the same on every run.
let seed = 0x6f323030;
function rand(n) {
  seed ^= seed << 13;
  seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed % n;
}
function pick(list) {
  return list[rand(list.length)];
}

// One representative of every class the pattern tells apart, and of the
// characters it names.
const palette = [
  'a', 'z', 'A', 'Z', '\u01C5' /* Lt */, '\u02B0' /* Lm */, '\u4E2D' /* Lo */, '\u05D0' /* Lo */,
  '\u0301' /* Mn */, '\u0903' /* Mc */, '\u20DD' /* Me */, '\u00DF' /* Ll */, '\u0130' /* Lu */,
  '\u017F' /* long s */, '0', '7', '\u0663' /* Nd */, '\u216B' /* Nl */, '\u00B2' /* No */,
  ' ', '\t', '\n', '\r', '\u000B', '\u000C', '\u0085', '\u00A0', '\u1680', '\u2003', '\u2028',
  '\u2029', '\u202F', '\u205F', '\u3000', '\u180E', '\u200B', '\u200D', '\uFEFF', '\u0000',
  '\u0001', '\u007F', "'", '"', '/', '\\', '.', ',', '!', '?', '_', '-', '+', '=', '<', '>',
  '|', '{', '}', '(', ')', '[', ']', '#', '@', '$', '%', '^', '&', '*', '~', '`', ':', ';',
  '\u00A9', '\u20AC', '\u2014', '\u{1F600}', '\u{1F44D}', '\u{1F3FD}', '\u{E000}' /* Co */,
  '\u{31350}' /* Lo, Unicode 15.0 */, '\u{2EBF0}' /* Lo, 15.1 */, '\u{11F04}' /* Lo, 15.0 */,
  '\u{10D50}' /* Lu, 16.0 */, '\u{10D70}' /* Ll, 16.0 */, '\u{16D40}' /* Lm, 16.0 */,
  '\u{16D70}' /* Nd, 16.0 */, '\u{1E6C0}' /* unassigned before 17.0 */, '\u{0378}' /* Cn */,
  's', 'S', 't', 'T', 'l', 'L', 'r', 'e', 'v', 'm', 'd', 'E', 'V', 'M', 'D', 'R',
];

const words = [
  'the', 'The', 'THE', 'hello', 'world', 'Hello', 'WORLD', "don't", "DON'T", "it's", "IT'S",
  "we'll", "WE'LL", "We'Ll", "you're", "YOU'RE", "they've", "THEY'VE", "I'm", "I'M", "she'd",
  "SHE'D", "o'clock", "rock'n'roll", 'naïve', 'café', 'Ærøskøbing', 'straße', 'STRASSE',
  'Привет', 'мир', 'Ελληνικά', 'ΑΣ', 'ας', 'שלום', 'مرحبا', 'بالعالم', 'नमस्ते', 'दुनिया',
  'हिन्दी', 'สวัสดี', 'ครับ', '안녕하세요', '세계', 'こんにちは', '世界', '你好', '中文字符',
  'ǅemal', 'ʰello', 'x²', 'H₂O', 'Ⅻ', '١٢٣', '٣٤٥٦', '१२३', 'e\u0301', 'Z̤̈a̐l̝g̦o', '👨‍👩‍👧‍👦',
  '🇫🇷', '👍🏽', '🙂', 'std::vector<int>', 'size_t', '__init__', 'self.x', 'x->y', 'i++',
  '0x7fff', '3.14159', '1,000,000', '12345678', '2024-06-01', 'a/b/c', 'C:\\Windows', '#include',
  '<|endoftext|>', '<|endofprompt|>', '<|fim_prefix|>', '\u{31350}\u{31351}', '\u{10D50}\u{10D70}',
];
const gaps = [' ', ' ', ' ', '  ', '\n', '\n\n', ' \n', '\n ', '\t', '\r\n', ', ', '. ', '\u00A0',
  '\u3000', '', '', '-', '/', ' \u180E '];

const cases = [];
function add(text) {
  cases.push(text);
}

// Pattern branches, one by one.
[
  '', 'a', 'hello', ' hello', '  hello', '\thello', '\nhello', '.hello', '"hello', "'hello",
  'Hello', ' Hello', 'HELLO', ' HELLO', 'HELLOworld', 'helloWORLD', 'HeLLo', 'McDonald',
  'iPhone', 'ABCdef', 'abcDEF', 'ǅungla', 'ʰʰʰ', 'ʰA', 'Aʰ', 'Aʰb', '中A', 'A中', 'A中B',
  '\u0301', '\u0301a', '\u0301A', '\u0301A ', '\u0301AB', "\u0301AB's", 'a\u0301', 'A\u0301',
  'A\u0301B', 'a\u0301B', ' \u0301', '.\u0301a', '\u0301\u0301\u0301', '\u20DDA', '\u0903x',
  "don't", "DON'T", "it's", "it'S", "IT's", "IT'S", "we'll", "we'LL", "WE'll", "We'Ll",
  "you're", "you'RE", "YOU'rE", "they've", "THEY'Ve", "I'm", "I'M", "she'd", "SHE'D",
  "don'ſ", "DON'ſ", "it'ſs", "'s", "'S", "'ll", "'LL", "''s", "x's's", "x'sa", "x'S ",
  "dog's'", "a'b", "A'B", "1's", " 's", "'t've", "it’s", "IT’S",
  '1', '12', '123', '1234', '12345', '123456', '1234567', ' 123', 'a123', '123a', '1a2b3c',
  '١٢٣٤٥', '٣.٤', 'Ⅻ', 'ⅫⅫⅫⅫ', '²³⁴⁵', '½¼', '3.14159265358979', '1e-10', '-42', '+7',
  '!', '!!!', ' !!!', '  !!!', '...', '?!\n', '}\n', '}\r\n', '}\n/', '}\n\n//', ' /**/\n',
  '//\n//', ');\n', '";\n', '"}\n{"', '=>', ' ==', '<<=', '::', ' ::', '\\n', '#!/bin/sh\n',
  '\n', '\n\n', '\n\n\n', '\r', '\r\n', '\n\r', '\r\r\n', '\r\n\r\n', ' \n', '  \n', '\n ',
  '\n  ', ' \n ', '  \n  ', '\t\n\t', ' \r\n ', 'a  \n  b', 'a \n\n  \n b', 'a\n\n\nb',
  ' ', '  ', '   ', '    x', '  x', 'x  ', 'x   ', 'x \u00A0', '\u00A0x', '\u00A0\u00A0x',
  '\u3000x', 'x\u3000', '\u2028', 'a\u2028b', 'a\u2029\u2029b', '\t\t\tx', '\t \t',
  '\u000B\u000C', 'a\u0085b', 'a\u0085\u0085b', '\u1680x', 'x\u202F\u205Fy',
  '\u180E', 'a\u180Eb', 'a \u180E b', '\u180E\u180E', ' \u180Ex', '\u180E\n', 'x\u180E ',
  '\u200B', 'a\u200Bb', 'a\u200Db', '\uFEFFhello', '\u0000', 'a\u0000b', '\u0001\u0002\u0003',
  '\u007F', '\u0080\u0081', '\u{E000}\u{F8FF}', 'a\u{E000}b', '\u{10FFFF}', '\u{FFFD}',
  '<|endoftext|>', 'a<|endoftext|>b', '<|endofprompt|>', '<|fim_prefix|><|fim_middle|>',
  '<|im_start|>user\nhi<|im_end|>',
].forEach(add);

// Pieces whose count depends on merging the leftmost of equal-ranked pairs
// first (the rightmost first gives one token fewer).
[
  'caaae', 'Baaaq', 'cbbbc', 'xeeea', 'gggb', 'Hmmmc', 'EAAAF', ' PPPPa', ' XXXXXXd', '.___a',
  '!===-', '/***a', ' !!!!!!.', '*///=', 'bsssa', 'caaae caaae', 'fhhhhh',
].forEach(add);

// Characters assigned after Unicode 14.0, and one assigned only in 17.0.
[
  '\u{31350}', 'x\u{31350}', "x\u{31350}'s", '\u{31350}\u{31351}\u{31352}', ' \u{31350}',
  '\u{2EBF0}\u{2EBF1}', 'a\u{2EBF0}b', '\u{11F04}\u{11F05}', 'a\u{11F04}', '\u{11F00}a',
  '\u{10D50}', "\u{10D50}\u{10D70}'S", 'x\u{10D70}', '\u{10D50}\u{10D51} ', '\u{16D40}a',
  'A\u{16D40}', '\u{16D70}\u{16D71}\u{16D72}\u{16D73}', 'a\u{16D70}', '\u{1E6C0}', "x\u{1E6C0}'s",
  'a\u{1E6C0}b', '\u{1CC00}\u{1CC01}', 'x\u{1CC00}y', '\u{11380}\u{11381}', '\u{1E5D0}\u{1E5D1}',
  '\u{1FAE9}', '\u{1FAE8}', 'a\u{0378}b',
].forEach(add);

// Scripts, emoji, marks.
[
  'Hello, world!', 'The quick brown fox jumps over the lazy dog.',
  'Привет, мир! Как дела?', 'Γειά σου Κόσμε', 'ΑΣ\'Β', 'שָׁלוֹם עוֹלָם', 'مرحبا بالعالم',
  'السَّلَامُ عَلَيْكُمْ', 'नमस्ते दुनिया', 'क्षत्रिय', 'हिन्दी भाषा', 'বাংলা ভাষা', 'தமிழ்',
  'สวัสดีครับ ยินดีต้อนรับ', 'ພາສາລາວ', 'မြန်မာ', 'ქართული', 'Հայերեն', 'አማርኛ',
  '안녕하세요 세계', '한국어 텍스트', 'こんにちは世界', 'カタカナとひらがな', '東京都渋谷区',
  '你好，世界！', '中文没有空格的长句子用来测试分词', '繁體中文測試', '𠀀𠀁𠀂', '𝐀𝐁𝐂 𝒶𝒷𝒸',
  'Ⓐⓑⓒ', 'ﬁﬂ', 'Ǆǅǆ', 'İstanbul', 'ıi', 'ß ẞ', 'ﾊﾝｶｸ', 'ＡＢＣ１２３',
  '👨‍👩‍👧‍👦', '🇫🇷🇩🇪', '👍🏽👍🏿', '🙂🙃', '❤️', '☃', '✈️ ✔', '🏳️‍🌈', 'a🙂b', '🙂a', '1🙂2',
  'e\u0301', 'e\u0301\u0301', 'E\u0301', 'Z̤̈a̐l̝g̦o̲ ͟t̸e͢x̶t̵', 'a\u0308\u0304', '\u0915\u094D\u0937',
  'ǅ', 'ǅA', 'aǅ', 'ʰ', 'ˈstres', '々', 'ー', '〃',
].forEach(add);

// Code and structured text.
[
  '#include <vector>\n\nint main() {\n  std::vector<int> v{1, 2, 3};\n  return v.size();\n}\n',
  'template <class T>\nconstexpr T Max(T a, T b) noexcept { return a < b ? b : a; }\n',
  'for (size_t i = 0; i < n; ++i) {\n\tsum += x[i] * y[i];\n}\r\n',
  'def fib(n):\n    """Return the n-th Fibonacci number."""\n    a, b = 0, 1\n    for _ in range(n):\n        a, b = b, a + b\n    return a\n',
  'class Foo(Bar):\n    def __init__(self, x: int = 0) -> None:\n        self._x = x\n\n\n',
  'if __name__ == "__main__":\n    main()\n',
  '{"id":"doc-1","source":"a/b.txt","lines":["x","y"]}\n{"id":"doc-2"}',
  '<html><body><p class="x">Hi &amp; bye</p></body></html>',
  'SELECT id, name FROM users WHERE age >= 18 ORDER BY name;',
  'fn main() { println!("{}", 1 + 1); }',
  'const x = (a) => a?.b ?? c;\n',
  '$ ls -la /usr/share/doc | grep -i "readme" > out.txt 2>&1',
  'https://example.com/path/to/page?query=1&x=y#frag',
  'user@example.com', 'C:\\Program Files\\App\\bin', '/usr/lib/python3/dist-packages/',
  '    indented\n        more\n    back\n', '\t\tdeep\ttabs\t\n', 'trailing spaces   \n   \n',
  'x = [1,2,3,4,5,6,7,8,9,10]', '0xDEADBEEF 0b1010 0o777 1_000_000', 'a+b=c; a-=1; a*=2;',
  '/* comment */ // line\n', '# heading\n\n- item\n- item\n\n```cpp\ncode\n```\n',
  'ThisIsCamelCase andSnake_case AND_SCREAMING_CASE kebab-case',
  'CONSTANT_VALUE_NAME', 'getHTTPResponseCode', 'XMLHttpRequest', 'IOError', 'parseJSONToHTML5',
].forEach(add);

// Runs without a split point (short enough for the reference).
for (const [unit, times] of [['_', 1], ['_', 2], ['_', 63], ['_', 64], ['_', 65], ['_', 100],
  ['_', 4096], ['_', 16384], ['=', 1000], ['-', 5000], ['*', 777], ['.', 3000], ['!', 999],
  ['/', 300], ['a', 1000], ['A', 1000], ['ab', 2000], ['Ab', 1000], ['中', 3000], ['中文', 2000],
  ['한', 1500], ['\u0301', 500], ['x\u0301', 700], ['🙂', 1000], ['1', 1000], [' ', 1000],
  ['\n', 1000], [' \n', 500], ['\t', 300], ['\r\n', 300], ['\u00A0', 400], ['ab ', 1000],
  ['\u{31350}', 500], ['\u180E', 300], ['\u0000', 200], ['é', 2000]]) {
  add(unit.repeat(times));
}

// Short random sequences over the palette: every branch meets every
// neighbour, and the backtracking paths of the letter branches.
for (let i = 0; i < 400; i++) {
  const n = 2 + rand(7);
  let s = '';
  for (let j = 0; j < n; j++) s += pick(palette);
  add(s);
}

// Random-ish mixed texts of words, gaps and palette characters.
for (let i = 0; i < 120; i++) {
  const n = 5 + rand(120);
  let s = '';
  for (let j = 0; j < n; j++) {
    const r = rand(10);
    if (r < 6) s += pick(words);
    else if (r < 9) s += pick(gaps);
    else s += pick(palette);
    if (rand(3) === 0) s += ' ';
  }
  add(s);
}

function writeCases(file, list) {
  const lines = [];
  for (const c of list) {
    const text = typeof c === 'string' ? c : c.text;
    const repeat = typeof c === 'string' ? 1 : c.repeat;
    const n = count(text.repeat(repeat));
    lines.push(JSON.stringify(repeat === 1 ? { text, count: n } : { text, repeat, count: n }));
  }
  fs.writeFileSync(file, lines.join('\n') + '\n');
  console.log(`${lines.length} cases written to ${file}`);
}

if (process.argv.includes('--long')) {
  writeCases(path.join(dataDir, 'o200k_long_counts.jsonl'), [
    { text: '_', repeat: 262144 },
    // 87,381 ideographs of 3 bytes: 262,143 bytes in one piece.
    { text: '\u4E2D\u6587\u5B57', repeat: 29127 },
    // A sentence of 16 ideographs, 5,461 times: 262,128 bytes, one piece.
    { text: '中文没有空格的长句子用来测试分词', repeat: 5461 },
  ]);
} else {
  writeCases(path.join(dataDir, 'o200k_counts.jsonl'), cases);
}
enc.free();
