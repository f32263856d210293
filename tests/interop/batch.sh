# tests/interop/batch.sh: scripts/velk-batch against single runs of velk.
# Every image's directory must hold, byte for byte, what one velk run in a
# directory of its own writes: the image and all its exports. A batch that
# shared a directory, lost an option or the input's path, or hid a failure
# shows up here.
# Usage: bash batch.sh VELK MKTIFF
source "$(dirname "$0")/lib.sh"

batch=$repo/scripts/velk-batch
if ! command -v parallel >/dev/null; then
  echo "SKIP: GNU parallel is not installed" >&2
  exit 77
fi

# Varied on purpose: odd sizes, width above and below height, one region up
# to several (so -P 1 writes one to four exports), with and without an
# Orientation tag, and in two directories.
mkdir -p "$work/in/sub"
mktiff "$work/in/halves.tif" -size 15x21 -pattern rows:13:200,40,40:40,60,220
mktiff "$work/in/noise.tif" -size 9x7 -pattern noise:5
mktiff "$work/in/quads.tif" -size 12x10 -pattern quads:250,250,250:10,10,10:30,200,30:90,90,200
mktiff "$work/in/strips.tif" -size 7x13 -pattern cols:3:120,30,160:230,200,40 -orientation 0
mktiff "$work/in/sub/flat.tif" -size 6x5 -pattern flat:70,140,210
# Models for the two images of the model run: seeds in both parts.
printf '2\t2\n18\t10\n-1\t-1\n' >"$work/in/halves.tif_modele1.txt"
printf '1\t1\n8\t9\n-1\t-1\n' >"$work/in/quads.tif_modele1.txt"
printf 'not a tiff' >"$work/in/broken.tif"

# reference DIR IMAGE VELK-OPTIONS...: one velk run in DIR, as a user would
# make it, stdout kept in DIR.out (outside DIR).
reference() {
  local dir=$1 img=$2 stem
  shift 2
  stem=$(basename "$img" .tif)
  mkdir -p "$dir/$stem"
  (cd "$dir/$stem" && "$VELK" "$@" -s "$img" "./$stem.tif" >"../$stem.out" 2>"../$stem.err") ||
    fail "reference run of $img ($*) failed"
}

# same_as_reference CASE REF GOT STEM: the same files, byte for byte, and a
# log that holds the single run's stdout and stderr.
same_as_reference() {
  local name=$1 ref=$2/$4 got=$3/$4 stem=$4
  if [[ ! -d $got ]]; then
    fail "$name: no directory $got"
    return
  fi
  local want have
  want=$(cd "$ref" && ls | sort)
  have=$(cd "$got" && ls | grep -v '\.log$' | sort)
  [[ $want == "$have" ]] || fail "$name: $stem holds [$(echo $have)], a single run writes [$(echo $want)]"
  [[ $want == *"$stem.tif"* ]] || fail "$name: the single run of $stem wrote no image"
  local f
  for f in $want; do
    [[ -f $got/$f ]] && { cmp -s "$ref/$f" "$got/$f" || fail "$name: $stem/$f differs from a single run"; }
  done
  # A clean fixture leaves stderr empty, so the log is the stdout alone; it
  # also shows that velk got the input by its absolute path.
  cat "$2/$stem.out" "$2/$stem.err" >"$work/want.log"
  [[ -f $got/$stem.log ]] || { fail "$name: no log $stem/$stem.log"; return; }
  cmp -s <(mask_time "$work/want.log") <(mask_time "$got/$stem.log") ||
    fail "$name: $stem/$stem.log is not what the single run printed"
}

export VELK

# 1. Plain runs with the export, two at a time, inputs named relative to the
#    caller's directory and found in two directories.
plain=(halves noise quads strips)
for s in "${plain[@]}"; do reference "$work/ref1" "$work/in/$s.tif" -S 2 -P 1; done
reference "$work/ref1" "$work/in/sub/flat.tif" -S 2 -P 1
(cd "$work" && "$batch" -j 2 out1 in/halves.tif in/noise.tif in/quads.tif in/strips.tif \
  in/sub/flat.tif -- -S 2 -P 1 >"$work/b1.out" 2>"$work/b1.err")
status=$?
[[ $status -eq 0 ]] || fail "plain batch: status $status: $(cat "$work/b1.err")"
for s in "${plain[@]}" flat; do same_as_reference "plain batch" "$work/ref1" "$work/out1" "$s"; done

# 2. Models: velk must find IMAGE_modele1.txt next to each image, although
#    it runs elsewhere. ":" is parallel's name for this machine, so the
#    --sshlogin path runs without ssh.
for s in halves quads; do reference "$work/ref2" "$work/in/$s.tif" -M 1 -P 1; done
ls "$work/ref2/halves" | grep -q '^fileModel0\.tif$' || fail "model reference wrote no fileModel0.tif"
(cd "$work/in" && "$batch" --sshlogin : "$work/out2" halves.tif quads.tif -- -M 1 -P 1 \
  >"$work/b2.out" 2>"$work/b2.err")
status=$?
[[ $status -eq 0 ]] || fail "model batch: status $status: $(cat "$work/b2.err")"
for s in halves quads; do same_as_reference "model batch" "$work/ref2" "$work/out2" "$s"; done

# 3. One failing image: the status says so, stderr names it, and the other
#    images are still done.
reference "$work/ref3" "$work/in/noise.tif" -S 3
"$batch" "$work/out3" "$work/in/broken.tif" "$work/in/noise.tif" -- -S 3 \
  >"$work/b3.out" 2>"$work/b3.err"
status=$?
[[ $status -ne 0 ]] || fail "a batch with a broken image ended with status 0"
grep -q "broken.tif" "$work/b3.err" || fail "stderr does not name the broken image: $(cat "$work/b3.err")"
grep -q "noise.tif" "$work/b3.err" && fail "stderr names the good image as failed: $(cat "$work/b3.err")"
cmp -s "$work/ref3/noise/noise.tif" "$work/out3/noise/noise.tif" ||
  fail "the good image of a batch with a failure differs from a single run"

# 4. Two images with one stem would share a directory and overwrite each
#    other's exports: refused before anything runs.
cp "$work/in/noise.tif" "$work/in/sub/noise.tif"
"$batch" "$work/out4" "$work/in/noise.tif" "$work/in/sub/noise.tif" >/dev/null 2>"$work/b4.err"
status=$?
[[ $status -ne 0 ]] || fail "two images with the stem noise ended with status 0"
[[ -e $work/out4/noise ]] && fail "two images with the stem noise: a run started anyway"

# 5. Names that start with a dash, as a glob gives them, and an OUTDIR after
#    "--": each is a name, never an option of basename, cd or velk. The
#    stem -s made velk's command line "-s IMAGE -s.tif", whose last word
#    velk read as -s again; -x.tif stopped basename, and nothing ran.
mkdir -p "$work/dash"
cp "$work/in/noise.tif" "$work/dash/-x.tif"
cp "$work/in/quads.tif" "$work/dash/-s.tif"
for s in -x -s; do reference "$work/ref5" "$work/dash/$s.tif" -S 2 -P 1; done
(cd "$work/dash" && "$batch" -j 2 -- -out -x.tif ./-s.tif -- -S 2 -P 1 \
  >"$work/b5.out" 2>"$work/b5.err")
status=$?
[[ $status -eq 0 ]] || fail "names with a dash: status $status: $(cat "$work/b5.err")"
for s in -x -s; do same_as_reference "names with a dash" "$work/ref5" "$work/dash/-out" "$s"; done

# 6. --outputs: the label map, table and adjacency under the names that
#    velk-dask --outputs gives, in each run's directory, as single runs with
#    -L, -R and -A write them.
for s in halves noise; do
  reference "$work/ref6" "$work/in/$s.tif" -S 2 -L "./$s-labels.tif" -R "./$s-regions.csv" \
    -A "./$s-adjacency.csv"
done
"$batch" --outputs labels,table,adjacency,image "$work/out6" "$work/in/halves.tif" \
  "$work/in/noise.tif" -- -S 2 >"$work/b6.out" 2>"$work/b6.err"
status=$?
[[ $status -eq 0 ]] || fail "--outputs: status $status: $(cat "$work/b6.err")"
for s in halves noise; do same_as_reference "--outputs" "$work/ref6" "$work/out6" "$s"; done
"$batch" --outputs labels,regions "$work/out6b" "$work/in/noise.tif" >/dev/null 2>"$work/b6b.err" &&
  fail "--outputs with an unknown word ran"
grep -q "give a comma-separated list" "$work/b6b.err" || fail "--outputs regions: $(cat "$work/b6b.err")"
"$batch" --outputs labels "$work/out6c" "$work/in/noise.tif" -- -L x.tif >/dev/null 2>&1 &&
  fail "--outputs labels with -L ran"
[[ -e $work/out6b || -e $work/out6c ]] && fail "a refused --outputs made OUTDIR"

# 7. The job log and the summary: the caller's log has one line per image
#    with its status, and the last line of stderr counts and names.
(cd "$work" && "$batch" -j 1 --joblog "$work/jobs.log" out7 in/broken.tif in/noise.tif \
  in/quads.tif >/dev/null 2>"$work/b7.err")
status=$?
[[ $status -eq 1 ]] || fail "job log: status $status, expected 1"
[[ $(grep -c 'velk -s' "$work/jobs.log") -eq 3 ]] || fail "job log: $(cat "$work/jobs.log")"
[[ $(tail -n 1 "$work/b7.err") == "velk-batch: 3 images: 2 done, 1 failed (in/broken.tif)" ]] ||
  fail "summary: $(tail -n 1 "$work/b7.err")"

# 8. --halt now,fail=1, one run at a time: the broken image first stops the
#    batch, and the summary counts what did not run.
"$batch" -j 1 --halt now,fail=1 "$work/out8" "$work/in/broken.tif" "$work/in/noise.tif" \
  "$work/in/quads.tif" >/dev/null 2>"$work/b8.err"
status=$?
[[ $status -ne 0 ]] || fail "--halt: status 0"
[[ $(tail -n 1 "$work/b8.err") == "velk-batch: 3 images: 0 done, 1 failed ($work/in/broken.tif), 2 not run" ]] ||
  fail "--halt summary: $(tail -n 1 "$work/b8.err")"
[[ -e $work/out8/noise || -e $work/out8/quads ]] && fail "--halt: images after the failure ran"

# 10. --strict: a TIFF cut after six of its strips is read as far as it
#     goes, or fails the batch with the count of strips lost.
"$MKTIFF" -raw "$work/in/cut.tif" 24x18 -truncate 716 || fail "mktiff: the cut TIFF"
"$batch" "$work/out10a" "$work/in/cut.tif" "$work/in/noise.tif" >/dev/null 2>&1 ||
  fail "a cut TIFF without --strict: status $?"
"$batch" --strict "$work/out10b" "$work/in/cut.tif" "$work/in/noise.tif" >/dev/null 2>"$work/b10.err"
status=$?
[[ $status -eq 1 ]] || fail "--strict: status $status, expected 1"
grep -q "12 of its 18 strips or tiles could not be decoded" "$work/out10b/cut/cut.log" ||
  fail "--strict: the log says $(cat "$work/out10b/cut/cut.log")"
[[ -e $work/out10b/noise/noise.tif && ! -e $work/out10b/cut/cut.tif ]] ||
  fail "--strict: $(ls -R "$work/out10b")"

# 9. On a terminal, parallel's progress bar reaches 100%; without one (all
#    the cases above) no bar.
if command -v script >/dev/null; then
  script -qec "$(printf '%q ' "$batch" "$work/out9" "$work/in/noise.tif" "$work/in/quads.tif")" \
    /dev/null </dev/null >"$work/b9.tty" 2>&1
  tr '\r' '\n' <"$work/b9.tty" | grep -aq '^.*100% 2:0=' || fail "no progress bar on a terminal: $(cat -v "$work/b9.tty")"
  grep -aq "velk-batch: 2 images: 2 done, 0 failed" "$work/b9.tty" || fail "no summary on a terminal"
else
  skip "the progress bar: script (util-linux) is not installed"
fi
grep -q '%' "$work/b6.err" "$work/b7.err" && fail "a progress bar without a terminal"

finish
