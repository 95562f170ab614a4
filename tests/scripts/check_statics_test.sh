#!/usr/bin/env bash
# scripts/check-statics.py on a small tree: what may stay (constants, static
# functions, class and namespace statics, the word in a comment or a text,
# platform/ and the crash handler) passes with no output; each kind of
# function-local static that keeps state is named with its file and line.
# Usage: check_statics_test.sh PATH_TO_CHECK_STATICS_PY
set -euo pipefail
script="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

put() {  # put FILE LINE...
  mkdir -p "$tree/$(dirname "$1")"
  local file="$1"
  shift
  printf '%s\n' "$@" >"$tree/$file"
}

put common/fine.h \
  '#pragma once' \
  '#define CACHE(x) static int x' \
  'namespace n {' \
  'static int namespace_counter = 0;' \
  'static int helper(int a) { return a; }' \
  'template <typename T> struct Holder {' \
  '  static T made;' \
  '  static constexpr int kSize = 4;' \
  '  static Holder make() { return Holder{}; }' \
  ' private:' \
  '  struct Inner { static int count; };' \
  '};' \
  'enum class Kind { a, b };' \
  'inline int f(int x) {' \
  '  static const int kTable[] = {1, 2};' \
  '  static constexpr std::string_view kName = "static int y";' \
  '  static const char* const kWords[] = {"a"};' \
  '  const std::map<int, int> m = {{1, 2}};' \
  '  // static int in a comment' \
  '  /* static int in a block comment */' \
  '  const char c = '"'"'{'"'"';' \
  '  auto r = R"(static int raw; {)";' \
  '  return static_cast<int>(kTable[x]) + 1'"'"'000;' \
  '}' \
  '}  // namespace n'
put platform/sys.cpp 'int g() { static int platform_own = 0; return ++platform_own; }'
put desktop/app/startup_crash_log.cpp 'void h() { static int crash_dir = 0; }'
# A table of texts whose rows differ per OS through the _OS forms, and a
# "#if" that is inside a text or a comment.
put platform/texts.inc \
  '// a row worded for each OS, never an #ifdef' \
  'TOVRA_TEXT_OS(kFolder, user, "the folder", "the directory")' \
  'TOVRA_TEXT(kLong, user, "a text that goes on " \' \
  '#if "in a continued line")'

if ! out="$(python3 "$script" "$tree" 2>&1)" || [[ -n "$out" ]]; then
  echo "a clean tree was refused:"
  echo "$out"
  exit 1
fi

put desktop/runtime/cache.cpp \
  'namespace {' \
  'struct Cache { int n; };' \
  'Cache& cache() {' \
  '  static Cache one;' \
  '  return one;' \
  '}' \
  '}  // namespace' \
  'class Owner {' \
  ' public:' \
  '  int next() {' \
  '    static std::map<std::string, std::vector<int>> seen;' \
  '    return 0;' \
  '  }' \
  '};' \
  'auto lambda = [] { if (true) { static thread_local int per_thread; } };' \
  'const char* name() { static const char* last = nullptr; return last; }' \
  'char32_t wide() { char32_t w = U'"'"'x'"'"'; static int after_literals; return w; }'

if out="$(python3 "$script" "$tree" 2>&1)"; then
  echo "function-local statics passed:"
  echo "$out"
  exit 1
fi
hint=': a function-local static needs an owner (scripts/check-statics.py)'
expected="desktop/runtime/cache.cpp:4: static Cache one;$hint
desktop/runtime/cache.cpp:11: static std::map<std::string, std::vector<int>> seen;$hint
desktop/runtime/cache.cpp:15: auto lambda = [] { if (true) { static thread_local int per_thread; } };$hint
desktop/runtime/cache.cpp:16: const char* name() { static const char* last = nullptr; return last; }$hint
desktop/runtime/cache.cpp:17: char32_t wide() { char32_t w = U'x'; static int after_literals; return w; }$hint"
if [[ "$out" != "$expected" ]]; then
  echo "wrong report:"
  diff <(echo "$expected") <(echo "$out") || true
  exit 1
fi
# A table of texts that leaves a row out on one system: every conditional
# line is named.
rm "$tree/desktop/runtime/cache.cpp"
put desktop/state/texts.inc \
  'TOVRA_TEXT(kShared, user, "on both")' \
  '#ifdef _WIN32' \
  'TOVRA_TEXT(kOnlyWindows, user, "only here")' \
  '  # else' \
  'TOVRA_TEXT(kOnlyLinux, user, "only there")' \
  '#endif'
if out="$(python3 "$script" "$tree" 2>&1)"; then
  echo "a table of texts with an #ifdef passed:"
  echo "$out"
  exit 1
fi
hint=': a table of texts holds no preprocessor conditional; a row worded for each OS is a TOVRA_TEXT_OS / TOVRA_PATTERN_OS row (scripts/check-statics.py)'
expected="desktop/state/texts.inc:2: #ifdef _WIN32$hint
desktop/state/texts.inc:4: # else$hint
desktop/state/texts.inc:6: #endif$hint"
if [[ "$out" != "$expected" ]]; then
  echo "wrong report:"
  diff <(echo "$expected") <(echo "$out") || true
  exit 1
fi
echo "check-statics: ok"
