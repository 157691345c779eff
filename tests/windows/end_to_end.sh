#!/usr/bin/env bash
# The Windows program end to end under Wine, driven from Linux: what it rewrites in each
# encoding and code page, what it leaves alone, and how a failure ends (the message box, read
# through Wine's msgbox debug channel and dismissed with a key press; exit status 1; the file
# unchanged). Every Wine run has a time limit, so that a box nobody dismisses fails the test
# instead of hanging it.
#
# Usage: end_to_end.sh ZARVO_EXE HOLD_OPEN_EXE ZARVO_UTF8_EXE WINDRES
# (Wine uses $WINEPREFIX, made beforehand; ZARVO_UTF8_EXE is the program built with code page
# 65001 in its manifest, WINDRES the resource compiler that reads the program's manifest back)
set -uo pipefail

# A display of our own, on which the message boxes can show.
if [[ -z "${ZARVO_END_TO_END_DISPLAY:-}" ]]; then
  ZARVO_END_TO_END_DISPLAY=1 exec xvfb-run -a bash "$0" "$@"
fi

export LC_ALL=C.UTF-8 # Wine's code page 1252; arguments in UTF-8
export WINEDEBUG=-all

# Short, so that Wine's trace of the box's text is not cut.
work=$(mktemp -d /tmp/zw.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cp "$1" "$work/bin/zarvo.exe"
cp "$2" "$work/bin/hold_open.exe"
cp "$3" "$work/bin/zarvo_utf8.exe"
zarvo="$work/bin/zarvo.exe"
windres=$4
# The user's temporary folder, where the program prepares what its folder does not take.
wine_temp=$(winepath -u "$(timeout 60 wine cmd /c echo %TEMP% | tr -d '\r')")

passed=0
failed=0
fail() { # prints why a test failed; used as: CONDITION || fail WHY || return
  echo "    $*"
  return 1
}
check() { # NAME COMMAND...: runs one test
  local name=$1
  shift
  if "$@"; then
    echo "ok - $name"
    passed=$((passed + 1))
  else
    echo "FAIL - $name"
    failed=$((failed + 1))
  fi
}

# Files in the scratch folder, their bytes given with printf's backslash escapes.
put() { printf '%b' "$2" >"$work/$1"; }
holds() { # FILE EXPECTED_BYTES
  cmp -s "$work/$1" <(printf '%b' "$2") || fail "$1 holds $(od -An -c "$work/$1" | tr -s ' ')"
}
# Nothing but these names in the scratch folder: no temporary file left over.
only() { # NAME/NAME/.../
  local names='' entry
  for entry in "$work"/* "$work"/.*; do
    entry=${entry##*/}
    [[ -e $work/$entry && ! $entry =~ ^(\.|\.\.|bin)$ ]] && names+="$entry/"
  done
  [[ $names == "$1" ]] || fail "folder holds $names"
}
# Nothing of the program's left in the temporary folder.
none_in_temp() {
  local left
  left=$(find "$wine_temp" -name '*.zarvo-*' -printf '%f ')
  [[ -z $left ]] || fail "temporary folder holds $left"
}
windows_path() { # the prefix maps Z: to /
  local path=$work/$1
  printf 'Z:%s' "${path//\//\\}"
}

# Runs the program in the scratch folder; it must end with status 0 and show nothing.
run_quietly() { # [VARIABLE=VALUE...] EXE ARGUMENTS...
  local status
  (cd "$work" && env "$@" >/dev/null 2>&1 </dev/null)
  status=$?
  [[ $status == 0 ]] || fail "exit status $status"
}
zarvo() { run_quietly timeout 30 wine "$zarvo" "$@"; }

# TEXT as Wine's debug channels print a UTF-16 string.
wine_quoted() {
  local text=$1 out='' ch code i
  for ((i = 0; i < ${#text}; i++)); do
    ch=${text:i:1}
    case $ch in
      $'\r') out+='\r' ;;
      $'\n') out+='\n' ;;
      $'\t') out+='\t' ;;
      '"') out+='\"' ;;
      "\\") out+="\\\\" ;;
      *)
        printf -v code '%d' "'$ch"
        if ((code < 32 || code > 126)); then printf -v ch '\\%04x' "$code"; fi
        out+=$ch
        ;;
    esac
  done
  printf '%s' "$out"
}

# Runs the program on ARGUMENT, which must fail: the box "Application Error" shows the report
# for CLASS and MESSAGE, a key press dismisses it, and the program ends with status 1. The
# program runs under RUNNER's words where given (a tracer).
expect_report() { # CLASS MESSAGE ARGUMENT [SHELL_COMMAND_BEFORE [RUNNER]]
  local trace=$work/trace.txt window status text
  (
    cd "$work" && eval "${4:-}" &&
      WINEDEBUG=-all,+msgbox exec ${5:-} timeout 60 wine "$zarvo" "$3" >/dev/null 2>"$trace"
  ) &
  local program=$!
  # xdotool gives up when a window goes away while it looks (Wine's own windows come and go):
  # it looks again while the program runs.
  window=''
  while [[ -z $window ]] && kill -0 "$program" 2>/dev/null; do
    window=$(timeout 30 xdotool search --sync --name '^Application Error$' 2>/dev/null | head -n 1)
  done
  [[ -n $window ]] && xdotool key --window "$window" Return 2>/dev/null
  wait "$program"
  status=$?
  text=$(sed -n 's/^.*trace:msgbox:MSGBOX_OnInit L"\(.*\)"$/\1/p' "$trace")
  rm -f "$trace"
  [[ -n $window ]] || fail "no message box" || return
  [[ $status == 1 ]] || fail "exit status $status" || return
  local pattern="^Exception $1 in module zarvo\\.exe at [0-9A-F]{8}\\.\\\\r\\\\n(.*)\\\\r\\\\n\$"
  [[ $text =~ $pattern ]] || fail "box text $text" || return
  [[ ${BASH_REMATCH[1]} == "$(wine_quoted "$2.")" ]] || fail "box message ${BASH_REMATCH[1]}"
}

program='%\nN10 G00 M03 S1000\nN20 (  TOOL 5 ) \nPPTABLE\nN30 M30'
rewritten='%\r\nN10 G00 M04 S1000\r\n(TOOL 5 )\r\nPPTABLE\r\nN1 G49  G80  G40  G17\r\nN2 G00  G55  G90\r\nN30 M30\r\n'

# ---------------------------------------------------------------------------------------------

test_rewrites_in_place() {
  put part.nc "$program"
  zarvo part.nc && holds part.nc "$rewritten" && only part.nc/
}

test_encodings_and_line_ends() {
  local ok=0
  rewrite_one() { # BYTES EXPECTED
    put part.nc "$1"
    zarvo part.nc && holds part.nc "$2" || ok=1
  }
  # Code page 1252: every byte comes back as it was.
  rewrite_one 'caf\xe9 M03\rN2 \x80\xff\r\n\nX' 'caf\xe9 M04\r\nN2 \x80\xff\r\n\r\nX\r\n'
  rewrite_one '' ''
  rewrite_one '\xef\xbb\xbfM03 (\xc3\xa9 )\n' '\xef\xbb\xbf(\xc3\xa9 )\r\n'
  rewrite_one '\xff\xfeM\x000\x003\x00\n\x00A\x00' \
    '\xff\xfeM\x000\x004\x00\r\x00\n\x00A\x00\r\x00\n\x00'
  rewrite_one '\xfe\xff\x00M\x00\x30\x00\x33\x00\r' '\xfe\xff\x00M\x00\x30\x00\x34\x00\r\x00\n'
  only part.nc/ && return $ok
}

test_name_of_250_characters() {
  local name
  name=$(printf 'N%.0s' {1..247}).nc
  put "$name" "$program"
  zarvo "$name" && holds "$name" "$rewritten" && only "$name/"
  local ok=$?
  rm -f "${work:?}/$name"
  return $ok
}

# A full path in the device namespace that leads to a file is a file like any other.
test_device_namespace_path_to_a_file() {
  put part.nc "$program"
  zarvo '\\.\'"$(windows_path part.nc)" && holds part.nc "$rewritten" && only part.nc/
}

test_path_with_blanks_and_non_ascii() {
  mkdir "$work/NC Dateien ü"
  put "NC Dateien ü/Teil 1 ñ.nc" "$program"
  local ok=0
  # Relative, and then full, as a CAM system may pass it.
  for path in "NC Dateien ü/Teil 1 ñ.nc" "$(windows_path "NC Dateien ü/Teil 1 ñ.nc")"; do
    put "NC Dateien ü/Teil 1 ñ.nc" "$program"
    zarvo "$path" second-argument-ignored && holds "NC Dateien ü/Teil 1 ñ.nc" "$rewritten" || ok=1
  done
  [[ $(ls -A "$work/NC Dateien ü") == "Teil 1 ñ.nc" ]] || fail "temporary file left" || ok=1
  rm -rf "$work/NC Dateien ü"
  return $ok
}

test_no_file_is_nothing_to_do() {
  mkdir "$work/folder"
  zarvo && zarvo "" && zarvo missing.nc && zarvo folder && zarvo 'folder\missing\part.nc' &&
    zarvo 'part*.nc' && zarvo NUL && zarvo CON && zarvo 'folder\com1.nc' && zarvo '\\.\Z:' &&
    zarvo '\\.\PhysicalDrive0' && zarvo '\\.\pipe\zarvo' && only folder/
  local ok=$?
  rmdir "$work/folder"
  return $ok
}

test_file_held_open_for_writing() {
  put part.nc "$program"
  (cd "$work" && exec timeout 60 wine "$work/bin/hold_open.exe" part.nc >"$work/holding" 2>&1) &
  local holder=$!
  for _ in $(seq 100); do
    [[ -s $work/holding ]] && break
    sleep 0.1
  done
  expect_report EFOpenError "Cannot open file \"$(windows_path part.nc)\". Sharing violation" part.nc
  local ok=$?
  kill "$holder"
  wait "$holder"
  rm -f "$work/holding"
  ((ok == 0)) && holds part.nc "$program" && only part.nc/
}

test_read_only_file() {
  put part.nc "$program"
  chmod a-w "$work/part.nc" # Wine's read-only attribute
  expect_report EFCreateError "Cannot create file \"$(windows_path part.nc)\". Access denied" \
    part.nc && holds part.nc "$program" && only part.nc/
}

test_hidden_file() {
  put .part.nc "$program" # Wine's hidden attribute
  expect_report EFCreateError "Cannot create file \"$(windows_path .part.nc)\". Access denied" \
    .part.nc && holds .part.nc "$program" && only .part.nc/
  local ok=$?
  rm -f "$work/.part.nc"
  return $ok
}

test_failed_write_leaves_the_file_as_it_was() {
  local large=''
  for _ in $(seq 9000); do large+='N10 G01 X12.5 Y-3.25 F500 M03\n'; done
  put part.nc "$large"
  # A file-size limit makes the write fail once SIGXFSZ is ignored. Wine's server, started
  # first, keeps no such limit.
  wineserver --persistent=10
  expect_report EWriteError "Stream write error" part.nc "trap '' XFSZ; ulimit -f 64" &&
    holds part.nc "$large" && only part.nc/
}

# The file swapped for another while the program works: the name no longer leads to the file
# that was read, and both files stay as they are. strace holds the program at its first flush
# (of the new content, before the check) while the test swaps the files; Wine's server, started
# first, is not traced.
test_file_swapped_meanwhile_is_refused() {
  put part.nc "$program"
  put other.nc 'N9 M03\r\n'
  local strace_log=$work/bin/strace.txt
  swap_once_held() {
    local held=''
    for _ in $(seq 600); do
      held=$(sed -n 's/^\([0-9]*\) *--- stopped by SIGSTOP.*/\1/p' "$strace_log" 2>/dev/null |
        head -n 1)
      [[ -n $held ]] && break
      sleep 0.1
    done
    mv "$work/part.nc" "$work/read.nc" && mv "$work/other.nc" "$work/part.nc"
    kill -CONT "$held"
  }
  wineserver --persistent=10
  swap_once_held &
  local swapper=$!
  expect_report EFCreateError \
    "Cannot create file \"$(windows_path part.nc)\". It is no longer the file that was read" \
    part.nc '' "strace -f -o $strace_log -e trace=fsync -e inject=fsync:signal=SIGSTOP:when=1"
  local ok=$?
  wait "$swapper"
  ((ok == 0)) && holds read.nc "$program" && holds part.nc 'N9 M03\r\n' && only part.nc/read.nc/
  ok=$?
  rm -f "$work/read.nc" "$work/other.nc" "$strace_log"
  return $ok
}

test_link_stays_a_link_and_its_target_is_rewritten() {
  mkdir "$work/programs"
  put programs/part.nc "$program"
  ln -s programs/part.nc "$work/part.nc"
  zarvo part.nc && holds programs/part.nc "$rewritten" &&
    { [[ -L $work/part.nc && $(ls -A "$work/programs") == part.nc ]] || fail "link replaced"; }
  local ok=$?
  rm -rf "$work/programs"
  return $ok
}

test_hard_linked_file_is_rewritten_under_every_name() {
  put part.nc "$program"
  ln "$work/part.nc" "$work/other.nc"
  local inode
  inode=$(stat -c %i "$work/part.nc")
  zarvo part.nc && holds other.nc "$rewritten" && only other.nc/part.nc/ &&
    { [[ $(stat -c %i "$work/part.nc") == "$inode" ]] || fail "file replaced"; }
  local ok=$?
  rm -f "$work/other.nc"
  return $ok
}

# A folder that takes no new file (immutable as root, read-only otherwise): the new content is
# prepared in the temporary folder and copied over the file, whose backup is kept there until
# the copy is on disk.
test_folder_that_takes_no_new_file() {
  mkdir "$work/locked"
  put locked/part.nc "$program"
  chattr +i "$work/locked" 2>/dev/null || chmod a-w "$work/locked"
  local ok=0
  if touch "$work/locked/new" 2>/dev/null; then
    fail "the folder takes new files" || ok=1
  else
    zarvo 'locked\part.nc' || ok=1
  fi
  chattr -i "$work/locked" 2>/dev/null
  chmod u+w "$work/locked"
  ((ok == 0)) && holds locked/part.nc "$rewritten" && none_in_temp &&
    { [[ $(ls -A "$work/locked") == part.nc ]] || fail "locked folder holds $(ls -A "$work/locked")"; }
  ok=$?
  rm -rf "$work/locked"
  return $ok
}

# Another user's file that all may write, in a folder that takes everybody's new files but lets
# each replace only his own (the sticky bit): the move over the file is refused, and the new
# content is copied over it in place instead. The program runs as an unprivileged user, with a
# Wine prefix of its own; only root can give the file to another user.
test_refused_move_copies_in_place() {
  ((EUID == 0)) || { echo "    skipped: only root can give the file to another user"; return; }
  chmod 755 "$work"
  mkdir -m 1777 "$work/shared"
  put shared/part.nc "$program"
  chmod 666 "$work/shared/part.nc"
  local home=$work/nobody
  mkdir "$home"
  chown 65534:65534 "$home"
  local nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups
    env HOME="$home" WINEPREFIX="$home/prefix" WINEDEBUG=-all)
  "${nobody[@]}" WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 wineboot --init >/dev/null 2>&1
  run_quietly "${nobody[@]}" timeout 30 wine "$zarvo" 'shared\part.nc'
  local ok=$?
  "${nobody[@]}" timeout 60 wineserver --kill
  ((ok == 0)) && holds shared/part.nc "$rewritten" &&
    { [[ $(stat -c %u "$work/shared/part.nc") == 0 ]] || fail "file replaced"; } &&
    { [[ $(ls -A "$work/shared") == part.nc ]] || fail "folder holds $(ls -A "$work/shared")"; } &&
    { [[ -z $(find "$home" -name '*.zarvo-*') ]] || fail "temporary file left"; }
  ok=$?
  rm -rf "$work/shared" "$home"
  return $ok
}

# Code page 932: the trail byte of "ギ" (83 4D) is an "M", that of "ケ" (83 50) a "P". Every
# byte that no rule changes comes back as it was: a lead byte alone before a line break or at
# the end, one that takes a ")" or a blank (E9 20) for its trail byte, and valid text that the
# code page could also write with other bytes (ED 40 is FA 5C).
test_code_page_932() {
  local lines='N1 \x83\x4d03 M03\r\n(  \x83\x4d\x83\x50 )\n\x83\x50PTABLE\n'
  lines+='N1 X1\x83\nN2 (A\x83)\r\nN3 \xed\x40\xfa\x40\rN4 caf\xe9 M03\r\nN5\x83'
  local expected='N1 \x83\x4d03 M04\r\n(\x83\x4d\x83\x50 )\r\n\x83\x50PTABLE\r\n'
  expected+='N1 X1\x83\r\n(A\x83)\r\nN3 \xed\x40\xfa\x40\r\nN4 caf\xe9 M04\r\nN5\x83\r\n'
  put part.nc "$lines"
  run_quietly LC_ALL=ja_JP.UTF-8 timeout 30 wine "$zarvo" part.nc &&
    holds part.nc "$expected" && only part.nc/
}

# Code page 65001, through the manifest setting for it in a build of the program: text without
# a mark is UTF-8, its bytes kept also where they are no UTF-8, and it gains the mark.
test_code_page_65001() {
  put part.nc 'M03 \xc3\xa9 \xe9\xff\n'
  run_quietly timeout 30 wine "$work/bin/zarvo_utf8.exe" part.nc &&
    holds part.nc '\xef\xbb\xbfM04 \xc3\xa9 \xe9\xff\r\n' && only part.nc/
}

# The manifest embedded in the program: run as the user who starts it (no file virtualization),
# in the system's code page.
test_manifest() {
  local resources
  resources=$("$windres" -i "$zarvo" -O rc) || fail "no resources" || return
  [[ $resources == *'1 24 /* RT_MANIFEST */'* ]] || fail "no manifest in $resources" || return
  [[ $resources == *'<requestedExecutionLevel level=""asInvoker""'* ]] ||
    fail "no asInvoker in $resources" || return
  [[ $resources != *activeCodePage* ]] || fail "a code page set in $resources"
}

for test in $(declare -F | awk '$3 ~ /^test_/ { print $3 }'); do
  check "${test#test_}" "$test"
  rm -rf "${work:?}/part.nc"
done
echo "$passed passed, $failed failed"
((failed == 0))
