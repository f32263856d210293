# tests/e2e/output_failures.sh: an image that cannot be written loses
# nothing. The run says "erreur readtiffgl", goes on, ends with status 1,
# leaves any earlier file of that name with its old bytes and leaves no
# temporary .velk-* file behind.
. "$(dirname "$0")/lib.sh"

# The quadrant image makes four regions, so -P 1 exports four files.
"$MKTIFF" in.tif -size 64x64 || exit 1
IN=$WORK/in.tif
printf 'an earlier output\n' >old.bytes

# Runs velk with a file-size limit of $1 KiB and SIGXFSZ ignored, so that a
# write beyond the limit fails with EFBIG instead of killing the process.
run_limited() {
  local kib=$1
  shift
  (trap '' XFSZ && ulimit -f "$kib" && exec "$VELK" "$@") >stdout.raw 2>stderr.txt
  STATUS=$?
  check_run "velk $* under ulimit -f $kib"
}

# A short write of the segmentation image (16 KiB of pixels, 4 KiB allowed).
rm -rf run && mkdir run && cd run || exit 1
cp ../old.bytes out.tif
run_limited 4 -S 2 -s "$IN" out.tif
expect_status 1 "short write"
{ segmented_stdout "$IN" 64 64 && printf 'erreur readtiffgl'; } >want
expect_stdout want "short write"
cmp -s ../old.bytes out.tif || fail "short write: the earlier out.tif was changed"
no_temp_files . "short write"
cd ..

# A short write of every export and of the image: one message each, the
# earlier export keeps its bytes, and no later export appears.
rm -rf run && mkdir run && cd run || exit 1
cp ../old.bytes fileRegion0.tif
run_limited 4 -P 1 -S 2 -s "$IN" out.tif
expect_status 1 "short write of the exports"
{ segmented_stdout "$IN" 64 64 && printf 'erreur readtiffgl%.0s' 1 2 3 4 5; } >want
expect_stdout want "short write of the exports"
cmp -s ../old.bytes fileRegion0.tif || fail "short write of the exports: fileRegion0.tif was changed"
expect_no_file fileRegion1.tif "short write of the exports"
expect_no_file out.tif "short write of the exports"
no_temp_files . "short write of the exports"
cd ..

# A file-size limit ends a process that writes past it with SIGXFSZ, unless
# that is ignored: velk ignores it, so the write fails (EFBIG) and is told
# as a full disk is, with the system's reason and without libtiff's own
# lines beside velk's; nothing is left behind. The table and the label map,
# small, are written.
rm -rf run && mkdir run && cd run || exit 1
(ulimit -f 4 && exec "$VELK" -S 2 -L l.tif -R t.csv -s "$IN" out.tif) >stdout.raw 2>stderr.txt
STATUS=$?
check_run "velk under ulimit -f 4 with SIGXFSZ at its default"
expect_status 1 "ulimit -f"
{ segmented_stdout "$IN" 64 64 && printf 'erreur readtiffgl'; } >want
expect_stdout want "ulimit -f"
printf 'velk: out.tif: cannot write the image: File too large\n' >want.err
cmp -s want.err stderr.txt || fail "ulimit -f: stderr is '$(cat stderr.txt)'"
expect_no_file out.tif "ulimit -f"
expect_file l.tif "ulimit -f"
expect_file t.csv "ulimit -f"
no_temp_files . "ulimit -f"
cd ..

# Exports into a working directory that has been removed fail, but the run
# goes on and the segmentation image, elsewhere, is written.
rm -rf run gone && mkdir run gone && cd gone && rmdir ../gone || exit 1
"$VELK" -P 1 -S 2 -s "$IN" "$WORK/run/out.tif" >"$WORK/stdout.raw" 2>"$WORK/stderr.txt"
STATUS=$?
cd "$WORK" || exit 1
check_run "exports into a removed directory"
expect_status 1 "exports into a removed directory"
{ segmented_stdout "$IN" 64 64 && printf 'erreur readtiffgl%.0s' 1 2 3 4; } >want
expect_stdout want "exports into a removed directory"
expect_image run/out.tif "64 64 4 1 Vandrel" "exports into a removed directory"
no_temp_files run "exports into a removed directory"

# An output whose directory is a regular file.
rm -rf run && mkdir run && cd run || exit 1
cp ../old.bytes notadir
run_velk -S 2 -s "$IN" notadir/out.tif
expect_status 1 "directory replaced by a file"
{ segmented_stdout "$IN" 64 64 && printf 'erreur readtiffgl'; } >want
expect_stdout want "directory replaced by a file"
cmp -s ../old.bytes notadir || fail "directory replaced by a file: the file was changed"
no_temp_files . "directory replaced by a file"
cd ..

# Root writes anywhere, so the refusals of what the user may not write run
# as nobody, when root, setpriv and the user nobody are there.
can_be_nobody() {
  [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1
}

# Runs velk -S 2 as nobody in run/ over out.tif (a copy of old.bytes) and
# checks the refusal: status 1, the classic stdout up to the failed write,
# a velk: line holding MESSAGE, out.tif unchanged, no temporary file left.
refused_as_nobody() {  # WHAT MESSAGE
  cd run || exit 1
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$VELK" -S 2 -s "$IN" out.tif \
    >stdout.raw 2>stderr.txt </dev/null
  STATUS=$?
  check_run "$1"
  expect_status 1 "$1"
  { segmented_stdout "$IN" 64 64 && printf 'erreur readtiffgl'; } >want
  expect_stdout want "$1"
  expect_velk_message "$2" "$1"
  cmp -s ../old.bytes out.tif || fail "$1: out.tif was changed"
  no_temp_files . "$1"
  cd ..
}

# A directory that the user may not write to. Root writes anywhere, so this
# runs as nobody when that is possible.
if can_be_nobody; then
  rm -rf run && mkdir run && cp old.bytes run/out.tif && chmod 755 "$WORK" run &&
    chmod 644 in.tif run/out.tif
  refused_as_nobody "directory not writable" "out.tif"
else
  echo "skip: directory not writable (needs root, setpriv and the user nobody)"
fi

# An output that is a device which refuses every write, like /dev/full: the
# write must fail and the device must stay a device. A copy of the node
# in the temp dir keeps the real /dev/full out of reach.
# Renaming a temporary file over it would replace the node itself (as root,
# "velk -s in.tif /dev/full" would delete /dev/full).
rm -rf run && mkdir run && cd run || exit 1
if mknod full c 1 7 2>/dev/null; then
  run_velk -S 2 -s "$IN" full
  expect_status 1 "full device"
  { segmented_stdout "$IN" 64 64 && printf 'erreur readtiffgl'; } >want
  expect_stdout want "full device"
  expect_velk_message "full: cannot write the image into the device: No space left on device" \
    "full device"
  [ -c full ] || fail "full device: the device node was replaced by $(stat -c %F full)"
  no_temp_files . "full device"
else
  echo "skip: output to a full device (mknod not permitted)"
fi
cd ..

# /dev/null takes every output: libtiff seeks back to write the directory,
# which a character device cannot give back, so an image goes in as a pipe's
# does, whole once complete; the tables go in as written.
rm -rf run && mkdir run && cd run || exit 1
run_velk -S 2 -L /dev/null -R /dev/null -A /dev/null -s "$IN" /dev/null
expect_status 0 "/dev/null"
[ ! -s stderr.txt ] || fail "/dev/null: stderr: $(head -c 500 stderr.txt)"
[ -c /dev/null ] || fail "/dev/null: no longer a character device"
no_temp_files . "/dev/null"
cd ..

# A pipe without a reader: the write fails at once, never blocks, and the
# pipe stays a pipe.
rm -rf run && mkdir run && cd run || exit 1
mkfifo pipe
run_velk -S 2 -s "$IN" pipe
expect_status 1 "pipe without a reader"
expect_velk_message "pipe: cannot write the image: the pipe has no reader" "pipe without a reader"
[ -p pipe ] || fail "pipe without a reader: the pipe was replaced by $(stat -c %F pipe)"
no_temp_files . "pipe without a reader"
cd ..

# The image a plain run writes, to compare what other targets receive.
rm -rf ref && mkdir ref && cd ref || exit 1
run_velk -S 2 -s "$IN" ref.tif
expect_status 0 "reference image"
cd ..
REF=$WORK/ref/ref.tif

# An output that is a link is written through: the linked file is replaced,
# the link stays. A dangling link creates the file it names (in that
# file's directory), as a plain create through the link would.
while IFS='|' read -r what links written; do
  rm -rf run && mkdir run run/sub && cd run || exit 1
  [ "$what" = "link to a file" ] && printf 'old' >target.tif
  for l in $links; do ln -s "${l#*=}" "${l%%=*}"; done
  run_velk -S 2 -s "$IN" link.tif
  expect_status 0 "$what"
  for l in $links; do [ -L "${l%%=*}" ] || fail "$what: ${l%%=*} is no longer a link"; done
  [ -f "$written" ] && [ ! -L "$written" ] && cmp -s "$REF" "$written" ||
    fail "$what: $written does not hold the image"
  no_temp_files . "$what"
  no_temp_files sub "$what"
  cd ..
done <<'ROWS'
link to a file|link.tif=target.tif|target.tif
dangling link|link.tif=new.tif|new.tif
dangling link into a directory|link.tif=sub/new.tif|sub/new.tif
chain of links, the last dangling|link.tif=sub/a.tif sub/a.tif=b.tif|sub/b.tif
ROWS

# A link loop is refused with a reason and left as it was.
rm -rf run && mkdir run && cd run || exit 1
ln -s self.tif self.tif
run_velk -S 2 -s "$IN" self.tif
expect_status 1 "link to itself"
{ segmented_stdout "$IN" 64 64 && printf 'erreur readtiffgl'; } >want
expect_stdout want "link to itself"
expect_velk_message "self.tif: cannot create the image: the name is a loop of symbolic links" \
  "link to itself"
[ "$(readlink self.tif)" = self.tif ] || fail "link to itself: the link was changed"
no_temp_files . "link to itself"
cd ..

# A file replaced keeps its mode, whatever the umask; a new file gets the
# umask's.
rm -rf run && mkdir run && cd run || exit 1
for mode in 600 640 664; do
  printf 'old' >out$mode.tif
  chmod $mode out$mode.tif
  (umask 077 && exec "$VELK" -S 2 -s "$IN" out$mode.tif) >stdout.raw 2>stderr.txt
  STATUS=$?
  check_run "mode $mode kept"
  expect_status 0 "mode $mode kept"
  [ "$(stat -c %a out$mode.tif)" = $mode ] ||
    fail "mode $mode kept: out$mode.tif has mode $(stat -c %a out$mode.tif)"
done
(umask 027 && exec "$VELK" -S 2 -s "$IN" new.tif) >stdout.raw 2>stderr.txt
STATUS=$?
check_run "new file's mode"
[ "$(stat -c %a new.tif)" = 640 ] || fail "new file's mode: $(stat -c %a new.tif), not 640"
cd ..

# A pipe with a reader receives the whole image: libtiff cannot write into
# a pipe, so the image is built in a staging file and copied in. Once
# through a named pipe, once through /dev/stdout into a shell's pipe (where
# the classic messages, flushed at the end, follow the image).
# The reader's end is open before velk starts, or velk's open may come
# first and find no reader: the script holds the pipe read-write (an open
# that never blocks on a FIFO), which lets the read-only open for cat return
# at once, and lets cat see the end of the data only when the script closes
# its end after velk has ended.
rm -rf run && mkdir run && cd run || exit 1
mkfifo pipe
exec 3<>pipe 4<pipe
timeout 60 cat <&4 3>&- 4>&- >got.tif &
reader=$!
exec 4<&-
TMPDIR=$WORK/run run_velk -S 2 -s "$IN" pipe 3>&-
exec 3>&-
wait $reader
expect_status 0 "named pipe with a reader"
cmp -s "$REF" got.tif ||
  fail "named pipe with a reader: the reader got $(wc -c <got.tif) bytes, not the image"
[ -p pipe ] || fail "named pipe with a reader: the pipe was replaced"
no_temp_files . "named pipe with a reader"
timeout 120 "$VELK" -S 2 -s "$IN" /dev/stdout 2>stderr.txt </dev/null | cat >piped.raw
STATUS=${PIPESTATUS[0]}
cp piped.raw stdout.raw
check_run "/dev/stdout into a pipe"
expect_status 0 "/dev/stdout into a pipe"
head -c "$(wc -c <"$REF")" piped.raw | cmp -s "$REF" - ||
  fail "/dev/stdout into a pipe: the pipe did not get the image first"
cd ..

# A file that the user may not write is not replaced, as a plain overwrite
# would refuse it, even in a directory that allows the rename. Root writes
# anything, so this runs as nobody when that is possible.
if can_be_nobody; then
  rm -rf run && mkdir run && cp old.bytes run/out.tif && chmod 777 run && chmod 755 "$WORK" &&
    chmod 444 run/out.tif && chmod 644 in.tif
  refused_as_nobody "file not writable" "out.tif: cannot replace the image: Permission denied"
else
  echo "skip: file not writable (needs root, setpriv and the user nobody)"
fi

finish
