#!/usr/bin/env bash
# The library ladder, checked on every #include "..." of the product code and
# on the CMake link dependencies of each library:
#
#   common <- platform <- log, http <- state <- servers <- coreconfig
#          <- subscriptions, runtime <- shell <- app
#
# A library may use itself and the libraries below it; siblings (log and
# http; subscriptions and runtime) may not use each other. awg-service stands apart:
# it may use only common and platform, and nothing uses it. tests/ and bench/
# may use anything. A library is a top folder (common, platform, awg-service)
# or a folder of desktop/.
#
# Usage: scripts/check-layers.sh [ROOT]   (ROOT defaults to this repository)
# Prints each bad edge as FILE:LINE: lib -> lib and exits 1 when there is one.
set -euo pipefail
shopt -s nullglob

root="${1:-$(dirname "$0")/..}"
cd "$root"

declare -A rank=(
  [common]=0 [platform]=1 [frontend]=1 [log]=2 [http]=2 [state]=3 [servers]=4 [coreconfig]=5
  [subscriptions]=6 [runtime]=6 [shell]=7 [app]=8
)

# The library of a repository path; "tests" for test and benchmark code,
# "" for a path outside every library.
lib_of() {
  case "$1" in
    common/*) lib=common ;;
    platform/*) lib=platform ;;
    awg-service/*) lib=awg-service ;;
    desktop/*/*) lib="${1#desktop/}"; lib="${lib%%/*}" ;;
    tests/* | bench/*) lib=tests ;;
    *) lib="" ;;
  esac
}

# Whether library $1 may use library $2.
allowed() {
  local from="$1" to="$2"
  [[ "$from" == "$to" ]] && return 0
  if [[ "$from" == awg-service ]]; then
    [[ "$to" == common || "$to" == platform ]]
    return
  fi
  [[ -n "${rank[$from]+set}" && -n "${rank[$to]+set}" ]] || return 1
  ((rank[$to] < rank[$from]))
}

# Folds "." and ".." out of a relative path.
normalize() {
  local -a parts=() out=()
  local part
  IFS=/ read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    case "$part" in
      "" | .) ;;
      ..) if ((${#out[@]} > 0)); then unset 'out[-1]'; else out+=(..); fi ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  normalized="${out[*]}"
}

dirs=()
for d in common platform awg-service desktop/*/; do
  [[ -d "$d" ]] && dirs+=("${d%/}")
done
((${#dirs[@]} > 0)) || { echo "check-layers: no library folders under $PWD" >&2; exit 2; }

bad=0
declare -A reported_folder=()

# A folder of desktop/ that holds code but has no place on the ladder.
check_known() {
  local file="$1" from="$2"
  [[ "$from" == awg-service || -n "${rank[$from]+set}" ]] && return 0
  if [[ -z "${reported_folder[$from]+set}" ]]; then
    echo "$file: desktop/$from is not on the library ladder (scripts/check-layers.sh)"
    reported_folder[$from]=1
  fi
  bad=1
  return 1
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*("([^"]+)"|<((common|platform|desktop|awg-service|tests|bench)/[^>]+)>)'

# ---- include edges ----------------------------------------------------------
files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(find "${dirs[@]}" -name node_modules -prune -o -type f \
  \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.inc' \) -print0 | sort -z)
for file in "${files[@]}"; do
  lib_of "$file"
  check_known "$file" "$lib" || true
done
while IFS= read -r hit; do
  file="${hit%%:*}"
  rest="${hit#*:}"
  line_no="${rest%%:*}"
  line="${rest#*:}"
  [[ "$line" =~ $include_re ]] || continue
  lib_of "$file"
  from="$lib"
  [[ "$from" == awg-service || -n "${rank[$from]+set}" ]] || continue
  if [[ -n "${BASH_REMATCH[2]}" ]]; then
    header="${BASH_REMATCH[2]}"
    # As the compiler does: the including file's folder first, then the root.
    if [[ -f "${file%/*}/$header" ]]; then
      normalize "${file%/*}/$header"
    else
      normalize "$header"
    fi
  else
    normalize "${BASH_REMATCH[3]}"
  fi
  lib_of "$normalized"
  to="$lib"
  if [[ -z "$to" ]]; then
    echo "$file:$line_no: $from -> ? ($normalized is in no library)"
    bad=1
  elif ! allowed "$from" "$to"; then
    echo "$file:$line_no: $from -> $to"
    bad=1
  fi
done < <(((${#files[@]} > 0)) && grep -nHE '^[[:space:]]*#[[:space:]]*include' "${files[@]}" || true)

# ---- link dependencies -------------------------------------------------------
# Every tovra_<library> a library's CMakeLists.txt names is a link edge.
while IFS= read -r -d '' file; do
  lib_of "$file"
  from="$lib"
  check_known "$file" "$from" || continue
  line_no=0
  while IFS= read -r line || [[ -n "$line" ]]; do
    line_no=$((line_no + 1))
    line="${line%%#*}"
    for token in $(grep -oE '\btovra_[a-z0-9_]+\b' <<<"$line" || true); do
      # A library's own sub-targets (tovra_shell_base) count as the library.
      to=""
      for known in awg-service "${!rank[@]}"; do
        [[ "$token" == "tovra_${known//-/_}" || "$token" == "tovra_${known//-/_}_"* ]] && to="$known"
      done
      [[ -n "$to" ]] || continue
      if ! allowed "$from" "$to"; then
        echo "$file:$line_no: $from -> $to (link)"
        bad=1
      fi
    done
  done <"$file"
done < <(find "${dirs[@]}" -name node_modules -prune -o -type f -name CMakeLists.txt -print0 | sort -z)

exit "$bad"
